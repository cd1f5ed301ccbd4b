// Scanner figures, each printed as "BENCH <name> <value> <unit>":
//   sha256_mem            single-core SHA-256 over an in-memory buffer (the reference)
//   scan_1gib_file        full scan of a folder holding one new 1 GiB file
//   scan_1gib_ratio       the two above divided (1.0 = hashing from disk costs nothing extra)
//   scan_first_10k        first scan of 10,000 new files of 1-16 KiB in 100 directories
//   scan_rescan_10k       rescan of the same, unchanged tree
//   scan_peak_rss         peak resident memory of this process over all of the above
// Data is generated under a fresh directory in $TMPDIR (or /tmp) and removed afterwards.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/types.h"
#include "indexing/scanner.h"
#include "state/db.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lorvane::core::Folder;

constexpr int64_t kBigFileSize = int64_t{1} << 30;
constexpr int kSmallFiles = 10'000;
constexpr int kSmallDirs = 100;

void Bench(const char* name, double value, const char* unit) {
  std::printf("BENCH %s %.2f %s\n", name, value, unit);
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scan_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident set size of this process in MiB (VmHWM).
double PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Silences the scanner's per-item diagnostic lines while a figure is measured; they are still
// formatted and written, to /dev/null.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

void SetOldMtime(const fs::path& path) {
  // An hour back: an unchanged tree is one that nobody wrote in the last moments.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::unique_ptr<lorvane::state::DB> OpenDB(const fs::path& dir) {
  auto db = lorvane::state::NewDB(dir / "state.db");
  if (!db) Die(db.error().message());
  return std::move(db).value();
}

Folder AddFolder(lorvane::state::DB& db, const std::string& id, const fs::path& root) {
  fs::create_directories(root);
  Folder folder{id, id, root.string(), {}, 0, 0};
  if (!db.Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
               {folder.id, folder.label, folder.local_path})) {
    Die("cannot add folder");
  }
  return folder;
}

double ShaMemMiBs() {
  std::vector<char> buf(lorvane::util::kHashBufferSize);
  std::mt19937_64 rng(1);
  for (auto& c : buf) c = static_cast<char>(rng());
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    lorvane::util::Sha256 h;
    auto start = Clock::now();
    for (int64_t done = 0; done < kBigFileSize; done += static_cast<int64_t>(buf.size())) {
      h.Update(buf.data(), buf.size());
    }
    (void)h.Final();
    best = std::max(best, (kBigFileSize / 1048576.0) / Seconds(start));
  }
  return best;
}

void BenchBigFile(lorvane::state::DB& db, lorvane::indexing::Scanner& scanner,
                  const fs::path& base) {
  Folder folder = AddFolder(db, "big", base / "big");
  {
    std::vector<char> chunk(1 << 20);
    std::mt19937_64 rng(2);
    std::ofstream out(base / "big" / "big.bin", std::ios::binary);
    for (int64_t done = 0; done < kBigFileSize; done += static_cast<int64_t>(chunk.size())) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) chunk[i] = static_cast<char>(rng());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) Die("cannot write the 1 GiB file");
  }
  const double mem = ShaMemMiBs();
  double best = 0;
  for (int round = 0; round < 2; ++round) {
    (void)db.Exec("DELETE FROM file_index WHERE folder_id = ?", {folder.id});
    auto start = Clock::now();
    lorvane::indexing::ScanResult result;
    {
      QuietStderr quiet;
      result = scanner.ScanFolder(folder);
    }
    const double secs = Seconds(start);
    if (!result.ok() || result.changes != 1) Die("1 GiB scan did not index the file");
    best = std::max(best, (kBigFileSize / 1048576.0) / secs);
  }
  Bench("sha256_mem", mem, "MiB/s");
  Bench("scan_1gib_file", best, "MiB/s");
  Bench("scan_1gib_ratio", best / mem, "x");
  fs::remove_all(base / "big");
}

void BenchSmallFiles(lorvane::state::DB& db, lorvane::indexing::Scanner& scanner,
                     const fs::path& base) {
  const fs::path root = base / "tree";
  Folder folder = AddFolder(db, "tree", root);
  std::mt19937_64 rng(3);
  std::vector<char> data(16 * 1024);
  for (auto& c : data) c = static_cast<char>(rng());
  for (int d = 0; d < kSmallDirs; ++d) fs::create_directories(root / ("dir" + std::to_string(d)));
  for (int i = 0; i < kSmallFiles; ++i) {
    const fs::path path =
        root / ("dir" + std::to_string(i % kSmallDirs)) / ("file" + std::to_string(i) + ".dat");
    const std::size_t size = 1024 + rng() % (15 * 1024 + 1);
    data[0] = static_cast<char>(i);
    data[1] = static_cast<char>(i >> 8);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(size));
    out.close();
    SetOldMtime(path);
  }
  for (int d = 0; d < kSmallDirs; ++d) SetOldMtime(root / ("dir" + std::to_string(d)));

  auto timed_scan = [&](int want_changes) {
    auto start = Clock::now();
    lorvane::indexing::ScanResult result;
    {
      QuietStderr quiet;
      result = scanner.ScanFolder(folder);
    }
    const double secs = Seconds(start);
    if (!result.ok() || result.changes != want_changes) {
      Die("unexpected change count " + std::to_string(result.changes));
    }
    return kSmallFiles / secs;
  };
  Bench("scan_first_10k", timed_scan(kSmallFiles + kSmallDirs), "files/s");
  double rescan = 0;
  for (int round = 0; round < 3; ++round) rescan = std::max(rescan, timed_scan(0));
  Bench("scan_rescan_10k", rescan, "files/s");
  fs::remove_all(root);
}

}  // namespace

// Arguments choose the groups to run: "big" (1 GiB file), "tree" (10,000 files); default both.
int main(int argc, char** argv) {
  bool big = argc < 2;
  bool tree = argc < 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "big") {
      big = true;
    } else if (arg == "tree") {
      tree = true;
    } else {
      Die("unknown group '" + arg + "' (known: big, tree)");
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp != nullptr ? tmp : "/tmp") / "lorvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp failed");
  const fs::path base = pattern;
  {
    auto db = OpenDB(base / "state");
    lorvane::indexing::ScannerOptions options;
    options.orphan_cleanup_delay = std::chrono::hours(1);
    auto scanner = lorvane::indexing::NewScanner(*db, options);
    if (big) BenchBigFile(*db, *scanner, base);
    if (tree) BenchSmallFiles(*db, *scanner, base);
    Bench("scan_peak_rss", PeakRssMiB(), "MiB");
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
