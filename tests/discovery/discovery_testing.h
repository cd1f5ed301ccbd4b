#pragma once

// Real discovery servers on loopback for tests: one instance on the embedded store, or two
// instances sharing a redis-server that the fixture starts on a free port.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "discovery/server.h"
#include "loopback.h"
#include "ws_client.h"

namespace lorvane::discovery::testing {

// A private redis-server on a free loopback port, stopped when the object goes.
class RedisServer {
 public:
  // Null when redis-server cannot be started (not installed).
  static std::unique_ptr<RedisServer> Start();
  ~RedisServer();
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  RedisServer(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_;
  int port_;
};

struct HttpReply {
  int status = 0;
  Json body;  // null when the body is not JSON
  std::string text;
};
HttpReply HttpRequest(unsigned short port, std::string_view method, std::string_view path,
                      std::string_view body = "");

enum class Backend { kMemory, kRedis };

// One authenticated node: its identity, its socket and the instance it is connected to.
struct Node {
  Device device;
  std::shared_ptr<WsClient> ws;
  std::string udp_token;
  int instance = 0;
};

class Cluster {
 public:
  // Starts one server (memory) or two sharing one Redis (redis); empty servers on failure.
  Cluster(Backend backend, ServerOptions options);
  ~Cluster();
  bool ok() const { return !servers_.empty(); }
  int instances() const { return static_cast<int>(servers_.size()); }
  // The port of instance `i` (taken modulo the number of instances).
  unsigned short port(int i) const { return servers_[i % servers_.size()]->port(); }
  DiscoveryServer& server(int i) { return *servers_[i % servers_.size()]; }

  // Connects and answers the challenge; the node is authenticated, not registered.
  Node Connect(int instance, Device device = Device::New());
  // Sends register and returns the all_peers payload.
  Json Register(Node& node, const std::vector<std::string>& paired,
                const std::vector<std::string>& addresses = {"10.0.0.1"},
                const std::string& name = "node");
  // Sends a message the server answers with an error and waits for the answer: everything the
  // server sent this node before is then in its inbox.
  void Sync(Node& node);

  ClientLoop& loop() { return loop_; }

 private:
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<Store>> stores_;
  std::vector<std::unique_ptr<DiscoveryServer>> servers_;
  ClientLoop loop_;
};

}  // namespace lorvane::discovery::testing
