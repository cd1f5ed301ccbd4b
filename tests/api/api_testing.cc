/*
 * Drives an API server from the outside over real sockets and supplies the fakes it runs against.
 * ApiNode builds the database, scanner, optional watcher and server in dependency order; tests
 * then reach the server through Call, Send, SendRaw or a WsClient and check what the fakes
 * recorded. The fakes guard their state with a mutex and hand out copies, so server threads and a
 * test thread can use them at once. Failed setup and broken HTTP exchanges throw, whereas Send
 * returns an HTTP error status as an ordinary Reply.
 */
#include "api_testing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

#include "crypto/random.h"
#include "logger/logger.h"

namespace lorvane::api::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so each char goes through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Reply ReadReply(beast::tcp_stream& stream) {
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes (64 MiB); a larger body makes the read fail, which throws below.
  parser.body_limit(64 << 20);
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) throw std::runtime_error("read failed: " + ec.message());
  Reply reply;
  const auto& res = parser.get();
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    // A repeated header keeps only its last value, so several Set-Cookie lines would collapse into
    // one here.
    reply.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
  }
  reply.body = res.body();
  return reply;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

Reply Send(unsigned short port, const std::string& method, const std::string& target,
           const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers,
           const std::string& host) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address(host), port));
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // An empty POST thus states Content-Length: 0, while a GET without a body carries no length at
  // all.
  if (!body.empty() || method == "POST" || method == "PATCH") req.prepare_payload();
  req.keep_alive(false);
  http::write(stream, req);
  Reply reply = ReadReply(stream);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

Reply SendRaw(unsigned short port, const std::string& raw) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(stream, asio::buffer(raw));
  return ReadReply(stream);
}

// State shared by the reader thread and the test's thread. mu guards pending, all and done, and
// the reader signals cv whenever it changes them. Each message goes into both lists: WaitFor
// removes its match from pending, while all is only appended to.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json> pending;
  std::vector<json> all;
  bool done = false;
};

WsClient::WsClient(unsigned short port, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers)
    : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
  // The thread starts only after the handshake, so a refused upgrade throws while there is no
  // running thread to join.
  impl_->reader = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      impl->ws.read(buffer, ec);
      std::lock_guard lock(impl->mu);
      if (ec) {
        impl->done = true;
        impl->cv.notify_all();
        return;
      }
      // With exceptions off, text that is not JSON becomes a discarded value instead of a throw
      // that would end the process from this thread. WaitFor passes over it as a non-object, but
      // Received still lists it.
      json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      impl->pending.push_back(message);
      impl->all.push_back(message);
      impl->cv.notify_all();
    }
  });
}

WsClient::~WsClient() { Close(); }

void WsClient::Close() {
  if (!impl_ || !impl_->reader.joinable()) return;
  beast::error_code ignored;
  // Shutting the socket down makes the reader's blocking read fail, which ends its loop; the join
  // would otherwise wait for the server to hang up. The socket is closed only after the join, when
  // the reader no longer uses it.
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->reader.join();
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::optional<json> WsClient::WaitFor(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  std::optional<json> found;
  // The queue is searched before done is looked at, so a message that arrived before the
  // connection ended is still found. Once done is set, a missing type returns empty at once and
  // not after the full timeout.
  impl_->cv.wait_for(lock, timeout, [&] {
    for (auto it = impl_->pending.begin(); it != impl_->pending.end(); ++it) {
      if (it->is_object() && it->value("type", "") == type) {
        found = *it;
        impl_->pending.erase(it);
        return true;
      }
    }
    return impl_->done;
  });
  return found;
}

std::vector<json> WsClient::Received() {
  std::lock_guard lock(impl_->mu);
  return impl_->all;
}

int TryUpgrade(unsigned short port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // When the server refuses the upgrade, its HTTP answer is left in res, for example with status
  // 401.
  ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (!ec) {
    ws.close(websocket::close_code::normal, ec);
    return 0;
  }
  return static_cast<int>(res.result_int());
}

void FakeManager::TriggerSyncForFolder(const core::FolderID& folder_id) {
  std::lock_guard lock(mu_);
  triggers_.push_back(folder_id);
}

void FakeManager::NotifyPeerOfPendingShare(const core::PeerID& peer_id,
                                           const core::FolderID& folder_id) {
  std::lock_guard lock(mu_);
  notifications_.emplace_back(peer_id, folder_id);
}

std::vector<core::Peer> FakeManager::GetPeers() {
  std::lock_guard lock(mu_);
  return peers_;
}

void FakeManager::SetPeers(std::vector<core::Peer> peers) {
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
}

std::vector<core::FolderID> FakeManager::Triggers() {
  std::lock_guard lock(mu_);
  return triggers_;
}

std::vector<std::pair<core::PeerID, core::FolderID>> FakeManager::Notifications() {
  std::lock_guard lock(mu_);
  return notifications_;
}

// The first non-loopback IPv4 address of this host, or "" when there is none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

Status FakeOpener::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  // A failed open is not recorded, so Opened lists successes only.
  if (fail_) return Error::NotFound("exec: no handler");
  opened_.push_back(url);
  return OkStatus();
}

Status FakeOpener::OpenDirectory(const std::string& path) {
  std::lock_guard lock(mu_);
  if (fail_) return Error::NotFound("exec: no handler");
  opened_.push_back("dir:" + path);
  return OkStatus();
}

std::vector<std::string> FakeOpener::Opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

void FakeOpener::Fail(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

core::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

ApiNode::ApiNode(Options options) {
  cfg_.device_id = crypto::NewUUID().value();
  cfg_.device_name = "Test Node";
  cfg_.discovery_server = "wss://discovery.invalid/ws";
  cfg_.jwt_secret = crypto::NewUUID().value();
  cfg_.max_concurrent_downloads = 1;
  if (!config::Save(config_path(), cfg_)) throw std::runtime_error("cannot save config");

  db_ = std::move(state::NewDB(dir_.path() / "state.db")).value();
  stats_ = std::make_unique<sync::StatsTracker>(db_.get());
  scanner_ = indexing::NewScanner(*db_);
  if (options.with_watcher) {
    watcher_ = std::move(indexing::NewWatcher(*scanner_)).value();
    watcher_->Run();
  }

  ServerOptions server_options;
  server_options.listen_host = options.listen_host;
  server_options.ui = options.ui;
  server_options.log_requests = false;
  server_options.url_opener = &opener_;
  // The hook only records the flag and reports success; StartOnBootCalls returns the flags in call
  // order.
  server_options.start_on_boot = [this](bool enabled) {
    std::lock_guard lock(boot_mu_);
    boot_calls_.push_back(enabled);
    return OkStatus();
  };
  if (options.use_fake_clock) server_options.now = [this] { return clock_.Now(); };
  server_ = NewServer(cfg_, config_path(), *db_, watcher_.get(), scanner_.get(), &manager_,
                      stats_.get(), server_options);
  if (options.before_start) options.before_start(*server_);
  // Port "0" leaves the choice to the system, so several nodes can run side by side; tests ask
  // port() for the number.
  if (auto started = server_->Start("0"); !started) {
    throw std::runtime_error("server did not start: " + started.error().message());
  }
}

// The server was given raw pointers to the watcher, scanner, statistics and fakes, so it is
// stopped and destroyed before them. The watcher goes next because it was built on the scanner,
// and the scanner on the database.
ApiNode::~ApiNode() {
  server_->Stop();
  server_.reset();
  watcher_.reset();
}

std::vector<bool> ApiNode::StartOnBootCalls() {
  std::lock_guard lock(boot_mu_);
  return boot_calls_;
}

std::string ApiNode::Login() {
  Reply r = Send(port(), "POST", "/api/login", R"({"password":""})");
  if (r.status != 200) throw std::runtime_error("login failed: " + r.body);
  token_ = r.Json()["token"].get<std::string>();
  return token_;
}

// Logs in on the first call and reuses that token from then on. A token the server no longer
// accepts is not renewed: the error status comes back, and the test must call Login again.
Reply ApiNode::Call(const std::string& method, const std::string& target, const std::string& body) {
  if (token_.empty()) Login();
  return Send(port(), method, target, body, {{"Authorization", "Bearer " + token_}});
}

// Sets three columns and leaves the others to the schema; the row bypasses the API, so no request
// handler sees it being added.
void ApiNode::InsertFolder(const std::string& id, const std::string& label,
                           const std::string& path) {
  if (!db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                 {id, label, path})) {
    throw std::runtime_error("insert folder failed");
  }
}

void ApiNode::InsertDevice(const std::string& peer_id, const std::string& name) {
  if (!db_->Exec(
          "INSERT INTO devices (peer_id, name, public_key, paired_at, status) VALUES (?, ?, 'k', "
          "0, 'paired')",
          {peer_id, name})) {
    throw std::runtime_error("insert device failed");
  }
}

// The query's status is dropped, so a query that fails before reading a row yields "" just like
// one without rows.
std::string ApiNode::QueryText(const std::string& sql, const std::vector<state::Value>& args) {
  std::string out;
  (void)db_->QueryRow(sql, args, [&](const state::Row& row) {
    out = row.Text(0);
    return OkStatus();
  });
  return out;
}

int64_t ApiNode::Count(const std::string& sql, const std::vector<state::Value>& args) {
  // -1 marks that no row was read, which keeps a failed query apart from a COUNT(*) of 0.
  int64_t out = -1;
  (void)db_->QueryRow(sql, args, [&](const state::Row& row) {
    out = row.Int(0);
    return OkStatus();
  });
  return out;
}

}  // namespace lorvane::api::testing
