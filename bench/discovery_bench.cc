// Load generator for lorvane-discovery: many authenticated WebSocket clients from one process
// against real server processes on loopback. Prints "BENCH <name> <value> <unit>" lines:
//   - 10,000 nodes on one instance: server RSS per connection, server CPU while every node
//     heartbeats (WebSocket and UDP every 10 s), p50/p99 from `register` to the `peer_update` at
//     the paired node;
//   - relay payload throughput of one session, and of 100 sessions at once;
//   - the same 10,000-node figures with two instances sharing one redis-server.
// Usage: discovery_bench <path to lorvane-discovery> [nodes|relay] [heartbeat seconds to measure]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "crypto/encoding.h"
#include "loopback.h"
#include "ws_client.h"

namespace {

using namespace lorvane::discovery::testing;
using Clock = std::chrono::steady_clock;

void Bench(const std::string& name, double value, const char* unit) {
  std::printf("BENCH %s %.2f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// A child process, ended with SIGTERM when the object goes.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // The servers' log lines would drown the figures.
      FILE* null = std::fopen("/dev/null", "w");
      ::dup2(fileno(null), STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // Resident set in KiB.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }
  // User plus system CPU time in seconds.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_;
};

// User plus system CPU time of this process in seconds.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool Healthy(unsigned short port) {
  auto loop = std::make_unique<ClientLoop>();
  return WsClient::Dial(*loop, port) != nullptr;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One simulated node. Its callbacks run on its loop's thread.
struct BenchNode {
  Device device;
  std::shared_ptr<WsClient> ws;
  std::string token;
  unsigned short port = 0;
  std::atomic<bool> authenticated{false};
  std::atomic<bool> registered{false};
  int partner = -1;
  Clock::time_point register_sent;
};

struct Population {
  // The loops stop before the nodes their callbacks use go away, and are destroyed after the
  // clients, which must not outlive them.
  ~Population() {
    for (auto& loop : loops) loop->Stop();
  }
  std::vector<std::unique_ptr<ClientLoop>> loops;
  std::vector<std::unique_ptr<BenchNode>> nodes;
  std::mutex mu;
  std::vector<double> latencies_ms;  // guarded by mu
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
};

void Register(BenchNode& n, const std::string& partner_id) {
  n.register_sent = Clock::now();
  n.ws->Send("register", Json{{"id", n.device.id},
                              {"name", "bench"},
                              {"addresses", {"10.1.2.3", "192.168.7.8"}},
                              {"pairedDevices", {partner_id}}});
}

void OnMessage(Population& pop, int index, std::string_view text) {
  BenchNode& n = *pop.nodes[index];
  Json m = Json::parse(text, nullptr, false);
  if (m.is_discarded()) return;
  const std::string& type = m["type"].get_ref<const std::string&>();
  if (type == "auth_challenge") {
    n.ws->Send("auth_response",
               n.device.AuthResponse(m["payload"]["challenge"].get<std::string>(), UnixNow()));
  } else if (type == "auth_success") {
    n.token = m["payload"]["udpToken"];
    n.authenticated = true;
  } else if (type == "all_peers") {
    n.registered = true;
  } else if (type == "peer_update" && m["payload"]["status"] == "online") {
    BenchNode& other = *pop.nodes[n.partner];
    double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - other.register_sent).count();
    std::lock_guard lock(pop.mu);
    pop.latencies_ms.push_back(ms);
  }
}

// Connects and authenticates `count` nodes, spread over `ports` (node i on ports[i % size]);
// node 2k and 2k+1 declare each other.
bool Populate(Population& pop, int count, const std::vector<unsigned short>& ports) {
  for (int i = 0; i < 2; ++i) pop.loops.push_back(std::make_unique<ClientLoop>());
  for (int i = 0; i < count; ++i) {
    auto n = std::make_unique<BenchNode>();
    n->device = Device::New();
    n->port = ports[static_cast<size_t>(i) % ports.size()];
    n->partner = i ^ 1;
    pop.nodes.push_back(std::move(n));
  }
  constexpr int kDialsAtOnce = 256;
  std::atomic<int> in_flight{0};
  for (int i = 0; i < count; ++i) {
    while (in_flight >= kDialsAtOnce) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++in_flight;
    ClientLoop& loop = *pop.loops[static_cast<size_t>(i) % pop.loops.size()];
    WsClient::DialAsync(
        loop, pop.nodes[i]->port, [&pop, i](std::string_view text) { OnMessage(pop, i, text); },
        [&pop, &in_flight, i](std::shared_ptr<WsClient> c) {
          pop.nodes[i]->ws = std::move(c);
          (pop.nodes[i]->ws ? pop.connected : pop.failed)++;
          --in_flight;
        });
  }
  bool ok =
      WaitFor([&] { return pop.connected + pop.failed == count; }, std::chrono::seconds(300)) &&
      WaitFor(
          [&] {
            return std::all_of(pop.nodes.begin(), pop.nodes.end(),
                               [](const auto& n) { return !n->ws || n->authenticated; });
          },
          std::chrono::seconds(300));
  if (pop.failed > 0) std::fprintf(stderr, "%d connections failed\n", pop.failed.load());
  return ok && pop.failed == 0;
}

// Every node sends a WebSocket heartbeat and a UDP heartbeat once per 10 s, spread evenly.
void Heartbeat(Population& pop, std::chrono::seconds duration) {
  const auto period = std::chrono::seconds(10);
  const auto start = Clock::now();
  size_t count = pop.nodes.size();
  for (size_t tick = 0; Clock::now() - start < duration; ++tick) {
    auto due = start + period * static_cast<int64_t>(tick) / static_cast<int64_t>(count);
    std::this_thread::sleep_until(due);
    BenchNode& n = *pop.nodes[tick % count];
    n.ws->Send("heartbeat", Json{{"timestamp", UnixNow()}});
    SendUdp(n.port, "HEARTBEAT " + n.token);
  }
}

// The population figures for one layout of servers.
void RunPopulation(const std::string& label, int count, std::chrono::seconds measure,
                   const std::vector<unsigned short>& ports, const std::vector<Process*>& servers) {
  long rss_before = 0;
  for (Process* p : servers) rss_before += p->RssKiB();
  Population pop;
  auto t0 = Clock::now();
  if (!Populate(pop, count, ports)) {
    std::fprintf(stderr, "%s: could not connect every node\n", label.c_str());
    return;
  }
  Bench(label + "_connect_auth_rate",
        count / std::chrono::duration<double>(Clock::now() - t0).count(), "nodes/s");
  // The even nodes register first; then the odd ones, paced, each answered by a peer_update at
  // its partner.
  for (int i = 0; i < count; i += 2) Register(*pop.nodes[i], pop.nodes[i + 1]->device.id);
  WaitFor(
      [&] {
        for (int i = 0; i < count; i += 2) {
          if (!pop.nodes[i]->registered) return false;
        }
        return true;
      },
      std::chrono::seconds(120));
  std::thread beats([&] { Heartbeat(pop, std::chrono::seconds(20)); });
  const auto pace = std::chrono::microseconds(2000);  // 500 registrations per second
  auto start = Clock::now();
  for (int i = 1; i < count; i += 2) {
    std::this_thread::sleep_until(start + pace * (i / 2));
    Register(*pop.nodes[i], pop.nodes[i - 1]->device.id);
  }
  WaitFor(
      [&] {
        std::lock_guard lock(pop.mu);
        return pop.latencies_ms.size() >= static_cast<size_t>(count / 2);
      },
      std::chrono::seconds(60));
  beats.join();
  {
    std::lock_guard lock(pop.mu);
    Bench(label + "_register_to_peer_update_p50", Percentile(pop.latencies_ms, 0.50), "ms");
    Bench(label + "_register_to_peer_update_p99", Percentile(pop.latencies_ms, 0.99), "ms");
    Bench(label + "_peer_updates_seen", static_cast<double>(pop.latencies_ms.size()), "updates");
  }
  long rss_after = 0;
  for (Process* p : servers) rss_after += p->RssKiB();
  Bench(label + "_server_rss_total", static_cast<double>(rss_after) / 1024.0, "MiB");
  Bench(label + "_server_rss_per_connection",
        static_cast<double>(rss_after - rss_before) * 1024.0 / count / 1024.0, "KiB");

  // CPU of the servers while every node heartbeats.
  double cpu_before = 0;
  for (Process* p : servers) cpu_before += p->CpuSeconds();
  auto m0 = Clock::now();
  Heartbeat(pop, measure);
  double wall = std::chrono::duration<double>(Clock::now() - m0).count();
  double cpu = 0;
  for (Process* p : servers) cpu += p->CpuSeconds();
  Bench(label + "_server_cpu_heartbeating", 100.0 * (cpu - cpu_before) / wall, "%_of_one_core");
  for (auto& n : pop.nodes) n->ws->Close();
  WaitFor(
      [&] {
        return std::all_of(pop.nodes.begin(), pop.nodes.end(),
                           [](const auto& n) { return n->ws->closed(); });
      },
      std::chrono::seconds(30));
}

// Relay payload throughput over `sessions` sessions, each moving `bytes` of payload in 64 KiB
// writes with at most 64 messages in flight.
// Also prints the CPU time the server and this load generator spent per relayed MB, and the rate
// each could carry with a whole core to itself: figures that hold on a busy machine too.
void RunRelay(unsigned short port, const Process& server, int sessions, size_t bytes) {
  ClientLoop loop;  // destroyed after the clients
  struct End {
    Device device;
    std::shared_ptr<WsClient> ws;
    std::atomic<bool> ready{false};
  };
  struct Session {
    End a, b;
    std::atomic<size_t> sent{0}, received{0}, received_bytes{0};
    std::string id;
    std::string frame;  // the relay_data message, the same every time
  };
  std::vector<std::unique_ptr<Session>> all;
  const std::string payload = lorvane::crypto::Base64Encode(std::string(64 << 10, 'r'));
  const size_t chunks = bytes / (64 << 10);
  constexpr size_t kWindow = 64;
  std::atomic<int> done{0};
  std::promise<void> finished;

  // Keeps up to kWindow messages of a session in flight; called from this thread and the loop's.
  std::function<void(Session&)> pump = [&](Session& s) {
    for (;;) {
      size_t n = s.sent.load();
      if (n >= chunks || n - s.received.load() >= kWindow) return;
      if (s.sent.compare_exchange_weak(n, n + 1)) s.a.ws->SendText(s.frame);
    }
  };
  std::atomic<int> dialed{0};
  // Declared after everything the callbacks use: the loop's thread ends before they go away.
  struct StopFirst {
    ClientLoop& loop;
    ~StopFirst() { loop.Stop(); }
  } stop_first{loop};
  for (int i = 0; i < sessions; ++i) all.push_back(std::make_unique<Session>());
  for (int i = 0; i < sessions; ++i) {
    Session& s = *all[i];
    s.id = "bench-" + std::to_string(i);
    s.frame =
        Json{{"type", "relay_data"}, {"payload", {{"sessionId", s.id}, {"data", payload}}}}.dump();
    s.a.device = Device::New();
    s.b.device = Device::New();
    for (End* e : {&s.a, &s.b}) {
      bool is_b = e == &s.b;
      // The client is stored on the loop's thread before its first message is handled there.
      WsClient::DialAsync(
          loop, port,
          [&, e, is_b, sp = &s](std::string_view text) {
            if (is_b && text.starts_with(R"({"type":"relay_data")")) {
              sp->received_bytes += 64 << 10;
              if (++sp->received == chunks) {
                if (++done == sessions) finished.set_value();
              } else {
                pump(*sp);
              }
              return;
            }
            Json m = Json::parse(text, nullptr, false);
            if (m.is_discarded()) return;
            if (m["type"] == "auth_challenge") {
              e->ws->Send(
                  "auth_response",
                  e->device.AuthResponse(m["payload"]["challenge"].get<std::string>(), UnixNow()));
            } else if (m["type"] == "auth_success") {
              const Device& other = is_b ? sp->a.device : sp->b.device;
              e->ws->Send("register", Json{{"id", e->device.id},
                                           {"name", "relay"},
                                           {"addresses", Json::array()},
                                           {"pairedDevices", {other.id}}});
            } else if (m["type"] == "all_peers" || m["type"] == "relay_connected") {
              e->ready = true;
            }
          },
          [e, &dialed](std::shared_ptr<WsClient> c) {
            e->ws = std::move(c);
            ++dialed;
          });
    }
  }
  WaitFor(
      [&] {
        return std::all_of(all.begin(), all.end(),
                           [](const auto& s) { return s->a.ready && s->b.ready; });
      },
      std::chrono::seconds(60));
  for (auto& s : all) {
    s->a.ready = false;
    s->a.ws->Send("relay_request", Json{{"targetPeerId", s->b.device.id}, {"sessionId", s->id}});
  }
  WaitFor(
      [&] {
        return std::all_of(all.begin(), all.end(), [](const auto& s) { return s->a.ready.load(); });
      },
      std::chrono::seconds(60));
  auto t0 = Clock::now();
  const double server_cpu0 = server.CpuSeconds();
  const double own_cpu0 = OwnCpuSeconds();
  for (auto& s : all) pump(*s);
  // A receiving end sends nothing else, and the server ends sessions silent for three periods:
  // every end heartbeats each 5 s until the transfer is done.
  auto fut = finished.get_future();
  const auto give_up = t0 + std::chrono::seconds(300);
  while (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    if (Clock::now() > give_up) {
      std::fprintf(stderr, "relay with %d sessions did not finish\n", sessions);
      return;
    }
    for (auto& s : all) {
      for (End* e : {&s->a, &s->b}) e->ws->Send("heartbeat", Json{{"timestamp", UnixNow()}});
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double server_cpu = server.CpuSeconds() - server_cpu0;
  const double own_cpu = OwnCpuSeconds() - own_cpu0;
  double mb = static_cast<double>(chunks * (64 << 10) * sessions) / 1e6;
  const std::string label =
      sessions == 1 ? "relay_one_session" : "relay_" + std::to_string(sessions) + "_sessions";
  Bench(label + "_throughput", mb / secs, "MB/s");
  Bench(label + "_server_cpu_per_mb", 1000.0 * server_cpu / mb, "ms");
  Bench(label + "_server_one_core_ceiling", mb / server_cpu, "MB/s");
  Bench(label + "_load_generator_cpu_per_mb", 1000.0 * own_cpu / mb, "ms");
  for (auto& s : all) {
    s->a.ws->Close();
    s->b.ws->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <lorvane-discovery> [nodes|relay] [measure seconds]\n",
                 argv[0]);
    return 2;
  }
  std::string binary = argv[1];
  // "relay" as the second argument runs only the relay figures.
  bool relay_only = argc > 2 && std::string(argv[2]) == "relay";
  int nodes = argc > 2 && !relay_only ? std::stoi(argv[2]) : 10'000;
  auto measure = std::chrono::seconds(argc > 3 ? std::stoi(argv[3]) : 30);
  nodes -= nodes % 2;
  // Ten thousand sockets on each side.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  signal(SIGPIPE, SIG_IGN);

  {
    unsigned short port = FreePort();
    Process server({binary, "-port", std::to_string(port)});
    if (!WaitFor([&] { return Healthy(port); }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
    if (!relay_only) RunPopulation("one_instance", nodes, measure, {port}, {&server});
    RunRelay(port, server, 1, size_t{256} << 20);
    RunRelay(port, server, 100, size_t{8} << 20);
  }

  if (relay_only) return 0;
  if (::access("/usr/bin/redis-server", X_OK) != 0) {
    std::fprintf(stderr, "redis-server not installed: two-instance figures skipped\n");
    return 0;
  }
  unsigned short redis_port = FreePort();
  Process redis({"/usr/bin/redis-server", "--port", std::to_string(redis_port), "--bind",
                 "127.0.0.1", "--save", "", "--appendonly", "no"});
  std::string url = "redis://127.0.0.1:" + std::to_string(redis_port);
  unsigned short p1 = FreePort();
  unsigned short p2 = FreePort();
  if (!WaitFor([&] { return Accepts(redis_port); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  Process s1({binary, "-port", std::to_string(p1), "-redis", url});
  Process s2({binary, "-port", std::to_string(p2), "-redis", url});
  if (!WaitFor([&] { return Healthy(p1) && Healthy(p2); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "redis instances did not start\n");
    return 1;
  }
  RunPopulation("two_instances_redis", nodes, measure, {p1, p2}, {&s1, &s2, &redis});
  return 0;
}
