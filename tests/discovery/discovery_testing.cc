/*
 * Brings up real discovery servers on loopback, optionally with a private redis-server, and drives
 * them over HTTP and WebSocket. A Cluster fills its stores first and then starts one server on
 * each of them; a failure on the way leaves it with no servers, so ok() has to be checked before a
 * port is asked for. Connect answers the challenge to obtain a session, Register then declares
 * that session's pairings, and Sync acts as a barrier before a test asserts that some message is
 * absent.
 */
#include "discovery_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testing/testing.h"

namespace lorvane::discovery::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::unique_ptr<RedisServer> RedisServer::Start() {
  if (::access("/usr/bin/redis-server", X_OK) != 0) return nullptr;
  int port = FreePort();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its start-up banner and warnings would bury the test output.
    if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, STDOUT_FILENO);
    std::string p = std::to_string(port);
    ::execl("/usr/bin/redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1",
            "--save", "", "--appendonly", "no", "--loglevel", "warning", nullptr);
    ::_exit(127);
  }
  // The object owns the child before the wait begins, so if Redis does not come up, its destructor
  // still signals and reaps the process.
  auto server = std::unique_ptr<RedisServer>(new RedisServer(pid, port));
  // Opening a store doubles as the readiness probe. A child whose exec failed exits with 127, and
  // the probe then simply runs out.
  bool up = lorvane::testing::WaitUntil([&] { return NewRedisStore(server->url()).has_value(); });
  return up ? std::move(server) : nullptr;
}

RedisServer::~RedisServer() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

HttpReply HttpRequest(unsigned short port, std::string_view method, std::string_view path,
                      std::string_view body) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Status stays 0 on any transport failure, which callers can tell from every real HTTP status.
  HttpReply reply;
  beast::error_code ec;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return reply;
  http::request<http::string_body> req(http::string_to_verb(method), path, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.body() = std::string(body);
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return reply;
  reply.status = static_cast<int>(res.result_int());
  reply.text = res.body();
  // With exceptions turned off, a parse failure yields a discarded value, which the next line
  // turns into null.
  reply.body = Json::parse(res.body(), nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

Cluster::Cluster(Backend backend, ServerOptions options) {
  options.host = "127.0.0.1";
  options.port = "0";
  if (backend == Backend::kMemory) {
    stores_.push_back(NewMemoryStore());
  } else {
    redis_ = RedisServer::Start();
    if (!redis_) return;
    for (int i = 0; i < 2; ++i) stores_.push_back(NewRedisStore(redis_->url()).value());
  }
  for (size_t i = 0; i < stores_.size(); ++i) {
    options.hub.instance = "instance-" + std::to_string(i);
    auto server = DiscoveryServer::Start(*stores_[i], options);
    if (!server) {
      // A partly started cluster would break the tests' view of the instances, so one failure
      // drops them all.
      servers_.clear();
      return;
    }
    servers_.push_back(std::move(*server));
  }
}

Cluster::~Cluster() {
  // Members are then destroyed in reverse order: the servers go before their stores, and Redis
  // goes last.
  for (auto& s : servers_) s->Stop();
}

Node Cluster::Connect(int instance, Device device) {
  Node node;
  node.device = std::move(device);
  node.instance = instance % instances();
  node.ws = WsClient::Dial(loop_, port(instance));
  if (!node.ws) return node;
  auto challenge = node.ws->Next("auth_challenge");
  if (!challenge) return node;
  node.ws->Send("auth_response",
                node.device.AuthResponse((*challenge)["challenge"].get<std::string>(), UnixNow()));
  // Refused answers end in a close; a good one in auth_success.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waiting in 20 ms slices lets a refusal end the loop at the close instead of after five
  // seconds; udp_token then stays empty.
  while (std::chrono::steady_clock::now() < deadline && !node.ws->closed()) {
    if (auto ok = node.ws->Next("auth_success", 20ms)) {
      node.udp_token = (*ok)["udpToken"];
      break;
    }
  }
  return node;
}

Json Cluster::Register(Node& node, const std::vector<std::string>& paired,
                       const std::vector<std::string>& addresses, const std::string& name) {
  node.ws->Send("register", Json{{"id", node.device.id},
                                 {"name", name},
                                 {"addresses", addresses},
                                 {"pairedDevices", paired}});
  return node.ws->Next("all_peers").value_or(Json());
}

void Cluster::Sync(Node& node) {
  node.ws->Send("sync_probe", Json::object());
  node.ws->Next("error");
}

}  // namespace lorvane::discovery::testing
