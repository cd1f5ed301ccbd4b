// Transfer figures between two nodes over TLS on 127.0.0.1, each printed as
// "BENCH <name> <value> <unit>", next to rsync (a daemon on 127.0.0.1) measured in the same run:
//   new_1gib_s / rsync_new_1gib_fsync_s / rsync_new_1gib_s   a new 1 GiB file
//   new_1gib_ratio                                          ours / rsync with --fsync
//   new_1gib_cpu_s                                          CPU time of both nodes, ours
//   delta_1gib_s / rsync_delta_1gib_fsync_s / ..._s         1 MiB rewritten in the middle
//   delta_block_bytes                                       block data fetched for it
//   delta_1gib_ratio                                        ours / rsync with --fsync
//   small_10k_limit1 / small_10k_limit4 / rsync_small_10k_fsync   10,000 files of 1-16 KiB
//   small_10k_limit1_finish1                                the same with one file finishing
//                                                           (flush, verify, rename) at a time
//   small_10k_limit<n>_cpu_per_file                         CPU of both nodes per file
// Both sides flush what they write (rsync with --fsync); rsync without it is printed for
// information. Arguments choose the groups: "big" (new and delta), "small"; default both.
// Data lives under a fresh directory in $TMPDIR (or /tmp) and is removed afterwards.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crypto/random.h"
#include "logger/logger.h"
#include "node_pair.h"
#include "p2p/runtime.h"
#include "sync/transfer.h"
#include "util/file_io.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lorvane::sync::testing::Node;
using lorvane::sync::testing::NodeOptions;

constexpr int64_t kBigSize = int64_t{1} << 30;
constexpr int64_t kDeltaSize = 1 << 20;
constexpr int kSmallFiles = 10'000;
constexpr int kSmallDirs = 100;

std::FILE* g_out = stdout;  // the real standard output; fds 1 and 2 go to a log file

void Bench(const char* name, double value, const char* unit) {
  std::fprintf(g_out, "BENCH %s %.2f %s\n", name, value, unit);
  std::fflush(g_out);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(g_out, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU time and thread switches of this process (both nodes, every thread).
struct Usage {
  double cpu_seconds;
  double switches;
};

Usage ProcessUsage() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return {secs(usage.ru_utime) + secs(usage.ru_stime),
          static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t OldTime() { return lorvane::core::ToUnixSeconds(std::chrono::system_clock::now()) - 86400; }

void SetTime(const fs::path& path, int64_t t) {
  (void)lorvane::util::SetTimesAndMode(path, lorvane::core::FromUnixSeconds(t), 0);
}

// Fills `path` with `size` pseudo-random bytes (incompressible, no repeated blocks).
void WriteRandom(const fs::path& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf(1 << 17);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t done = 0; done < size;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const int64_t n = std::min<int64_t>(size - done, static_cast<int64_t>(buf.size() * 8));
    out.write(reinterpret_cast<const char*>(buf.data()), n);
    done += n;
  }
  if (!out) Die("cannot write " + path.string());
}

// Writes and removes a scratch file of `bytes`, so that the next timed run finds that much
// recently freed memory for its page cache. On a virtual machine, memory the guest has not
// touched lately costs a host fault per page on first write (a 1 GiB write takes about 3 s
// instead of 0.2 s here); without this, whichever of two runs comes first pays for it.
void LevelPageCache(const fs::path& base, int64_t bytes) {
  const fs::path scratch = base / "level.bin";
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Die("cannot write " + scratch.string());
  const std::vector<char> zeros(1 << 20);
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(zeros.size())) {
    if (::write(fd, zeros.data(), zeros.size()) != static_cast<ssize_t>(zeros.size())) {
      Die("cannot write " + scratch.string());
    }
  }
  ::close(fd);
  fs::remove(scratch);  // dirty pages of an unlinked file are dropped, never written out
}

bool SameContent(const fs::path& a, const fs::path& b) {
  return lorvane::util::HashFile(a).value_or("a") == lorvane::util::HashFile(b).value_or("b");
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// An rsync daemon on 127.0.0.1 serving `dir` as module "bench", writable.
class RsyncDaemon {
 public:
  explicit RsyncDaemon(const fs::path& base) : dir_(base / "rsync-dst"), port_(FreePort()) {
    fs::create_directories(dir_);
    const fs::path conf = base / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = no\nuid = 0\ngid = 0\npid file = "
                        << (base / "rsyncd.pid").string() << "\n[bench]\npath = " << dir_.string()
                        << "\nread only = no\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      const std::string conf_arg = "--config=" + conf.string();
      const std::string port_arg = "--port=" + std::to_string(port_);
      ::execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", conf_arg.c_str(),
               port_arg.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die("rsync daemon did not start (is rsync installed? scripts/deps installs it)");
  }
  ~RsyncDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // Runs rsync from `source` to `target` (relative to the module); returns the seconds taken.
  double Run(const std::string& source, const std::string& target, bool fsync) {
    const std::string cmd = std::string("rsync -a --no-whole-file ") + (fsync ? "--fsync " : "") +
                            "'" + source + "' 'rsync://127.0.0.1:" + std::to_string(port_) +
                            "/bench/" + target + "' >/dev/null 2>&1";
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) Die("rsync failed: " + cmd);
    return Seconds(start);
  }
  fs::path Path(const std::string& rel) const { return dir_ / rel; }

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

struct Pair {
  Pair(const fs::path& base, const std::string& tag, int limit, size_t finishing_workers = 0) {
    const auto folder = lorvane::crypto::NewUUID().value();
    NodeOptions options;
    options.passive = false;
    options.max_downloads = limit;
    options.finishing_workers = finishing_workers;
    fs::create_directories(base / tag);
    sink = std::make_unique<Node>(base / tag, "sink", folder, options);
    source = std::make_unique<Node>(base / tag, "source", folder, options);
    if (!sink->ConnectTo(*source) || !source->ConnectTo(*sink)) Die("cannot connect the nodes");
  }
  ~Pair() {
    sink->StopServer();
    source->StopServer();
  }
  // The sink pulls from the source; returns the seconds taken.
  double Pull() {
    auto start = Clock::now();
    sink->SyncWith(*source);
    return Seconds(start);
  }
  std::unique_ptr<Node> sink, source;
};

void BenchBig(const fs::path& base, RsyncDaemon& rsync) {
  Pair pair(base, "big", 1);
  const fs::path src = pair.source->Path("big.bin");
  WriteRandom(src, kBigSize, 1);
  SetTime(src, OldTime());
  pair.source->Rescan();
  ::sync();
  // Each timed run below writes up to 1 GiB on the receiving side, plus buffers.
  const auto level = [&] { LevelPageCache(base, 2 * kBigSize); };

  level();
  const Usage before = ProcessUsage();
  const double ours = pair.Pull();
  const double cpu = ProcessUsage().cpu_seconds - before.cpu_seconds;
  if (!SameContent(src, pair.sink->Path("big.bin"))) Die("new file differs");
  level();
  const double theirs_fsync = rsync.Run(src.string(), "big.bin", true);
  fs::remove(rsync.Path("big.bin"));
  level();
  const double theirs = rsync.Run(src.string(), "big.bin", false);
  Bench("new_1gib_s", ours, "s");
  Bench("rsync_new_1gib_fsync_s", theirs_fsync, "s");
  Bench("rsync_new_1gib_s", theirs, "s");
  Bench("new_1gib_ratio", ours / theirs_fsync, "x");
  Bench("new_1gib_cpu_s", cpu, "s");

  // 1 MiB rewritten in the middle, on the source only; rsync's copy matches the old version.
  if (!SameContent(src, rsync.Path("big.bin"))) Die("rsync copy differs");
  fs::copy_file(src, base / "old.bin");
  {
    std::vector<char> patch(kDeltaSize);
    std::mt19937_64 rng(9);
    for (auto& c : patch) c = static_cast<char>(rng());
    int fd = ::open(src.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, patch.data(), patch.size(), kBigSize / 2) != kDeltaSize) {
      Die("cannot patch the file");
    }
    ::close(fd);
  }
  SetTime(src, OldTime() + 60);
  pair.source->Rescan();
  pair.sink->clock_skew_seconds = 3600;  // past the cooldown of the first download
  ::sync();
  pair.sink->client->ClearCalls();
  level();
  const double ours_delta = pair.Pull();
  if (!SameContent(src, pair.sink->Path("big.bin"))) Die("delta result differs");
  const double block_bytes = static_cast<double>(pair.sink->client->BlockBytesReceived());
  level();
  const double theirs_delta_fsync = rsync.Run(src.string(), "big.bin", true);
  if (!SameContent(src, rsync.Path("big.bin"))) Die("rsync delta result differs");
  // The same delta once more without --fsync, from the old version again.
  fs::copy_file(base / "old.bin", rsync.Path("big.bin"), fs::copy_options::overwrite_existing);
  SetTime(rsync.Path("big.bin"), OldTime());
  ::sync();
  level();
  const double theirs_delta = rsync.Run(src.string(), "big.bin", false);
  Bench("delta_1gib_s", ours_delta, "s");
  Bench("delta_block_bytes", block_bytes / 1048576.0, "MiB");
  Bench("rsync_delta_1gib_fsync_s", theirs_delta_fsync, "s");
  Bench("rsync_delta_1gib_s", theirs_delta, "s");
  Bench("delta_1gib_ratio", ours_delta / theirs_delta_fsync, "x");
  fs::remove(base / "old.bin");
  fs::remove(rsync.Path("big.bin"));
}

void BenchSmall(const fs::path& base, RsyncDaemon& rsync) {
  const fs::path tree = base / "small-src";
  std::mt19937_64 rng(3);
  std::vector<char> data(16 * 1024);
  for (auto& c : data) c = static_cast<char>(rng());
  std::vector<std::pair<std::string, size_t>> files;
  for (int i = 0; i < kSmallFiles; ++i) {
    files.emplace_back(
        "dir" + std::to_string(i % kSmallDirs) + "/file" + std::to_string(i) + ".dat",
        1024 + rng() % (15 * 1024 + 1));
  }
  const auto fill = [&](const fs::path& root) {
    for (int d = 0; d < kSmallDirs; ++d) fs::create_directories(root / ("dir" + std::to_string(d)));
    for (size_t i = 0; i < files.size(); ++i) {
      data[0] = static_cast<char>(i);
      data[1] = static_cast<char>(i >> 8);
      std::ofstream out(root / files[i].first, std::ios::binary);
      out.write(data.data(), static_cast<std::streamsize>(files[i].second));
      out.close();
      SetTime(root / files[i].first, OldTime());
    }
    for (int d = 0; d < kSmallDirs; ++d) SetTime(root / ("dir" + std::to_string(d)), OldTime());
  };
  // One download at a time with one file finishing beside it (the former pipeline), then with
  // the engine's default number of files finishing at once, then four downloads at a time.
  const std::tuple<int, size_t, const char*> runs[] = {
      {1, 1, "small_10k_limit1_finish1"}, {1, 0, "small_10k_limit1"}, {4, 0, "small_10k_limit4"}};
  for (const auto& [limit, finishing, label] : runs) {
    Pair pair(base, std::string(label), limit, finishing);
    fill(pair.source->root());
    pair.source->Rescan();
    ::sync();
    const Usage before = ProcessUsage();
    const double secs = pair.Pull();
    const Usage after = ProcessUsage();
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    for (size_t i = 0; i < files.size(); i += 997) {
      if (!SameContent(pair.source->Path(files[i].first), pair.sink->Path(files[i].first))) {
        Die("small file differs: " + files[i].first);
      }
    }
    const std::string name = label;
    Bench(name.c_str(), kSmallFiles / secs, "files/s");
    // Both nodes run in this process: CPU per file of sender and receiver together.
    Bench((name + "_cpu_per_file").c_str(), cpu * 1000 / kSmallFiles, "ms");
    // Thread switches cost several microseconds each on a virtual machine.
    Bench((name + "_switches_per_file").c_str(), (after.switches - before.switches) / kSmallFiles,
          "switches");
  }
  fill(tree);
  ::sync();
  const double theirs = rsync.Run(tree.string() + "/", "small/", true);
  Bench("rsync_small_10k_fsync", kSmallFiles / theirs, "files/s");
  fs::remove_all(rsync.Path("small"));
  const double theirs_nofsync = rsync.Run(tree.string() + "/", "small/", false);
  Bench("rsync_small_10k", kSmallFiles / theirs_nofsync, "files/s");
  fs::remove_all(tree);
}

}  // namespace

int main(int argc, char** argv) {
  lorvane::p2p::ConfigureRpcRuntime();
  bool big = argc < 2, small = argc < 2;
  for (int i = 1; i < argc; ++i) {
    big |= std::strcmp(argv[i], "big") == 0;
    small |= std::strcmp(argv[i], "small") == 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (fs::path(tmp != nullptr ? tmp : "/tmp") / "lorvane-transfer-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
  const fs::path base = pattern;

  // The nodes log every transfer as they would in production; those lines go to a file, the
  // figures to the real standard output.
  g_out = ::fdopen(::dup(1), "w");
  const int log = ::open((base / "nodes.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(log, 1);
  ::dup2(log, 2);
  // Logged as a daemon does: informational lines and up, to the console and to a log file.
  if (auto logging = lorvane::logger::Init(base); !logging) Die(logging.error().message());
  {
    RsyncDaemon rsync(base);
    if (big) BenchBig(base, rsync);
    if (small) BenchSmall(base, rsync);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
