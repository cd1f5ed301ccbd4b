#include "discovery/client_transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace lorvane::discovery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using std::chrono::milliseconds;

constexpr char kUserAgent[] = "lorvane";
// Largest message accepted from the server (relay data carries base64 of a stream write).
constexpr size_t kReadMessageMax = 8 << 20;
// 1 MiB; a longer answer makes the read in PostSteps fail instead of being cut.
constexpr size_t kHttpBodyMax = 1 << 20;
// A write the server does not take within this time means a dead or stuck connection.
constexpr milliseconds kWriteLimit{15000};

// Refuses signs and spaces, which std::stoi would accept: "+80" and " 80" both fail here. Empty
// text is not a number either.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Error NetError(std::string_view what, const beast::error_code& ec) {
  return Error(ErrorCode::kUnavailable, fmt::format("{}: {}", what, ec.message()));
}

// An empty ca_file selects OpenSSL's default certificate locations; a given file is loaded instead
// of them, not in addition. TLS versions below 1.2 are refused.
Result<std::unique_ptr<ssl::context>> MakeTlsContext(const TlsOptions& options) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (options.ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(options.ca_file, ec);
  }
  if (ec) return Error(ErrorCode::kCrypto, "failed to load trusted certificates: " + ec.message());
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// The Host header: host[:port] as the URL gives it.
std::string HostHeader(const Url& url) { return url.port.empty() ? url.host : url.HostPort(); }

// Names the server for SNI and checks its certificate against the host name (or IP address).
template <typename SslStream>
Status PrepareTls(SslStream& stream, const std::string& host) {
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    return Error(ErrorCode::kCrypto, "failed to set TLS server name");
  }
  stream.set_verify_callback(ssl::host_name_verification(host));
  return OkStatus();
}

// Resolves the URL's host and connects; for a TLS stream, also runs the handshake. `stage`
// names the step that failed.
template <typename Stream>
asio::awaitable<void> DialSteps(Stream& stream, const Url& url, beast::error_code& ec,
                                std::string& stage) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  stage = "dial";
  // Kept out of the co_await expressions below: g++ 12 destroys temporaries made inside one
  // twice.
  const std::string port = url.EffectivePort();
  // redirect_error puts a failure into `ec` instead of throwing, so each step has to be followed
  // by a check of `ec` before the next one starts.
  auto endpoints =
      co_await resolver.async_resolve(url.host, port, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await beast::get_lowest_layer(stream).async_connect(endpoints,
                                                         redirect_error(use_awaitable, ec));
  if (ec) co_return;
  // Small messages (heartbeats, answers) go out at once instead of waiting for an ACK.
  beast::error_code ignored;
  // Failing to set the option only costs latency, so the error is dropped.
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);
  // Compiled for TLS streams only, since a bare tcp_stream has no native_handle or
  // async_handshake. PrepareTls must come before the handshake, which sends the server name and
  // runs the verify callback.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    stage = "tls";
    if (!PrepareTls(stream, url.host)) {
      ec = asio::error::invalid_argument;
      co_return;
    }
    co_await stream.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
  }
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <typename Ws>
class WsImpl final : public WsConnection {
 public:
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

  explicit WsImpl(std::unique_ptr<ssl::context> ctx) : ctx_(std::move(ctx)) {
    if constexpr (kTls) {
      ws_.emplace(ioc_, *ctx_);
    } else {
      ws_.emplace(ioc_);
    }
  }

  // Releasing the work guard and stopping the context makes run() return, so the join can finish.
  // The join has to precede the destruction of ws_ and buffer_, which handlers on that thread use.
  // No other thread may still be inside Read or Write at this point.
  ~WsImpl() override {
    Shutdown();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs the opening coroutine to its end on the calling thread. The coroutine and its completion
  // handler hold references to the locals here, which works because run() returns only once the
  // context has no work left.
  Status open(const Url& url, milliseconds timeout) {
    beast::error_code ec;
    std::string stage;
    bool done = false;
    asio::co_spawn(ioc_, openSteps(url, timeout, ec, stage), [&](std::exception_ptr e) {
      done = true;
      // An exception that left no error code is reported as a fault; an error code already set is
      // kept, as it tells more.
      if (e && !ec) {
        ec = asio::error::fault;
        stage = "open";
      }
    });
    ioc_.run();
    // Having run out of work, the context counts as stopped, and the I/O thread's run() would
    // return at once without this restart. The work guard is then set before the thread starts,
    // for otherwise an idle connection would end the thread.
    ioc_.restart();
    if (!done || ec) return NetError(stage.empty() ? "open" : stage, ec);
    work_.emplace(ioc_.get_executor());
    thread_ = std::thread([this] { ioc_.run(); });
    return OkStatus();
  }

  Result<std::string> Read() override {
    if (shut_) return Error(ErrorCode::kUnavailable, "use of closed connection");
    // The promise is shared with the handler, so it exists for as long as either side needs it.
    auto done = std::make_shared<std::promise<std::pair<beast::error_code, std::string>>>();
    auto result = done->get_future();
    asio::post(ioc_, [this, done] {
      ws_->async_read(buffer_, [this, done](beast::error_code ec, size_t) {
        // The buffer is emptied after every read, failed or not, so that the next message does not
        // start with the remains of this one.
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // Stored before the promise is set, so the woken reader finds the code in place. It stays
        // 0 when the connection ends without a close frame.
        if (ec == websocket::error::closed) close_code_ = ws_->reason().code;
        done->set_value({ec, std::move(text)});
      });
    });
    auto [ec, text] = result.get();
    if (ec == websocket::error::closed) {
      return Error(ErrorCode::kUnavailable, fmt::format("websocket: close {}", close_code_.load()));
    }
    if (ec) return NetError("read", ec);
    return std::move(text);
  }

  int close_code() const override { return close_code_; }

  Status Write(const std::string& text) override {
    WriteTurn turn(*this, std::nullopt);
    if (shut_) return Error(ErrorCode::kUnavailable, "use of closed connection");
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    auto message = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, done, message] {
      ws_->text(true);
      ws_->async_write(asio::buffer(*message),
                       [done, message](beast::error_code ec, size_t) { done->set_value(ec); });
    });
    if (result.wait_for(kWriteLimit) != std::future_status::ready) {
      Shutdown();
      result.wait();
      return Error(ErrorCode::kUnavailable, "write: timed out");
    }
    if (auto ec = result.get()) return NetError("write", ec);
    return OkStatus();
  }

  void Close(uint16_t code, milliseconds wait) override {
    // The turn is kept until the socket is shut, so that no write starts after the closing frame.
    std::optional<WriteTurn> turn;
    if (!shut_) turn.emplace(*this, wait);
    if (turn && *turn) {
      auto done = std::make_shared<std::promise<void>>();
      auto result = done->get_future();
      asio::post(ioc_, [this, done, code] {
        ws_->async_close(websocket::close_reason(code),
                         [done](beast::error_code) { done->set_value(); });
      });
      (void)result.wait_for(wait);
    }
    Shutdown();
  }

  void Shutdown() override {
    // Only the first call posts the closing; later ones return at once. The call does not wait for
    // the socket to be closed, and the closing runs on the I/O thread because ws_ must not be
    // touched from elsewhere.
    if (shut_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      auto& socket = beast::get_lowest_layer(*ws_).socket();
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }

 private:
  // One write at a time, Close's closing frame included. std::timed_mutex would do, but its
  // timed lock goes through pthread_mutex_clocklock, which ThreadSanitizer (g++ 12) does not
  // intercept: it then sees an unlock of a mutex nobody locked.
  class WriteTurn {
   public:
    // Waits until no write runs (at most `wait`, without limit when none is given) and takes
    // the turn; the turn tests false when the wait ran out.
    WriteTurn(WsImpl& ws, std::optional<milliseconds> wait) : ws_(ws) {
      std::unique_lock lock(ws_.write_mu_);
      const auto free = [this] { return !ws_.writing_; };
      if (!wait) {
        ws_.write_cv_.wait(lock, free);
      } else if (!ws_.write_cv_.wait_for(lock, *wait, free)) {
        return;
      }
      ws_.writing_ = taken_ = true;
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() {
      if (!taken_) return;
      {
        std::lock_guard lock(ws_.write_mu_);
        ws_.writing_ = false;
      }
      ws_.write_cv_.notify_all();
    }
    explicit operator bool() const { return taken_; }

   private:
    WsImpl& ws_;
    bool taken_ = false;
  };

  // `url` is taken by value, so the coroutine frame has its own copy, while `ec` and `stage` refer
  // to locals of open.
  asio::awaitable<void> openSteps(Url url, milliseconds timeout, beast::error_code& ec,
                                  std::string& stage) {
    auto& layer = beast::get_lowest_layer(*ws_);
    layer.expires_after(timeout);
    co_await DialSteps(ws_->next_layer(), url, ec, stage);
    if (ec) co_return;
    // From here the WebSocket layer's own timer takes over, and the TCP stream's timer must be off
    // so the two do not interfere. The handshake gets the full `timeout` again: with 45 s,
    // connecting and the handshake may each use up to 45 s.
    layer.expires_never();
    stage = "websocket handshake";
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeout;
    // With no idle limit and no pings, a silent server never ends a Read by itself; the reader
    // waits until data, an error or Shutdown.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_->set_option(limits);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, kUserAgent); }));
    ws_->read_message_max(kReadMessageMax);
    // Frames a client sends are masked through this buffer: the default 4 KiB would cut a relay
    // frame into many small writes.
    ws_->write_buffer_bytes(64 << 10);
    const std::string host = HostHeader(url);
    co_await ws_->async_handshake(host, url.target, redirect_error(use_awaitable, ec));
  }

  asio::io_context ioc_{1};
  std::unique_ptr<ssl::context> ctx_;
  std::optional<Ws> ws_;  // used on the I/O thread only
  beast::flat_buffer buffer_;
  std::atomic<int> close_code_{0};
  std::atomic<bool> shut_{false};
  std::mutex write_mu_;
  std::condition_variable write_cv_;  // signalled when a write turn ends
  bool writing_ = false;              // guarded by write_mu_
  // Keeps the I/O thread running between operations; set once the connection is open.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Sends one request and stores the answer. Any HTTP status counts as success here, 404 and 500
// included; `ec` reports transport and parse failures only, so callers have to look at
// answer.status.
template <typename Stream>
asio::awaitable<void> PostSteps(Stream& stream, const Url& url, const std::string& body,
                                HttpAnswer& answer, beast::error_code& ec, std::string& stage) {
  co_await DialSteps(stream, url, ec, stage);
  if (ec) co_return;
  http::request<http::string_body> req{http::verb::post, url.target, 11};
  req.set(http::field::host, HostHeader(url));
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  stage = "write";
  co_await http::async_write(stream, req, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  stage = "read";
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kHttpBodyMax);
  co_await http::async_read(stream, buffer, parser, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = std::move(parser.get().body());
}

}  // namespace

std::string Url::EffectivePort() const {
  if (!port.empty()) return port;
  return tls() ? "443" : "80";
}

// ParseUrl stores an IPv6 host without brackets, so a colon in the host marks one: "::1" with
// scheme wss and no port gives "[::1]:443".
std::string Url::HostPort() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + EffectivePort();
}

Result<Url> ParseUrl(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Error::Invalid(fmt::format("invalid URL \"{}\": {}", text, why));
  };
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("missing scheme");
  Url url;
  for (char c : text.substr(0, sep)) url.scheme += static_cast<char>(std::tolower(c));
  if (url.scheme != "ws" && url.scheme != "wss" && url.scheme != "http" && url.scheme != "https") {
    return invalid("unsupported scheme " + url.scheme);
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut first, so a '/' or '?' inside it cannot be taken for the start of the
  // target.
  rest = rest.substr(0, rest.find('#'));
  const size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  url.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (url.target.front() == '?') url.target.insert(0, "/");
  // User information is dropped, and this must happen before the port search, since "user:pw@h"
  // has a colon of its own.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    url.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("bad port");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    url.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    url.host = authority;
  }
  if (url.host.empty()) return invalid("missing host");
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
        std::stoi(std::string(port)) == 0) {
      return invalid("bad port");
    }
    url.port = port;
  }
  return url;
}

// The scheme picks the stream type at run time. If opening fails, the half-open connection is
// destroyed on return and the caller gets the error alone.
Result<std::unique_ptr<WsConnection>> WsConnection::Open(const Url& url, milliseconds timeout,
                                                         const TlsOptions& tls) {
  if (url.tls()) {
    auto ctx = MakeTlsContext(tls);
    if (!ctx) return ctx.error();
    auto conn = std::make_unique<WsImpl<TlsWs>>(std::move(ctx).value());
    LORVANE_RETURN_IF_ERROR(conn->open(url, timeout));
    return std::unique_ptr<WsConnection>(std::move(conn));
  }
  auto conn = std::make_unique<WsImpl<PlainWs>>(nullptr);
  LORVANE_RETURN_IF_ERROR(conn->open(url, timeout));
  return std::unique_ptr<WsConnection>(std::move(conn));
}

// Blocks the caller until the answer, an error or the deadline. The https and http branches differ
// in the stream type; both set the timer before the coroutine starts, and no step renews it.
Result<HttpAnswer> HttpPost(const std::string& url_text, const std::string& body,
                            milliseconds timeout, const TlsOptions& tls) {
  auto url = ParseUrl(url_text);
  if (!url) return url.error();
  asio::io_context ioc;
  HttpAnswer answer;
  beast::error_code ec;
  std::string stage;
  bool done = false;
  auto finish = [&](std::exception_ptr e) {
    done = true;
    if (e && !ec) ec = asio::error::fault;
  };
  // Every step shares one deadline: the stream's timer closes the socket when it passes.
  std::unique_ptr<ssl::context> ctx;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (url->tls()) {
    auto made = MakeTlsContext(tls);
    if (!made) return made.error();
    ctx = std::move(made).value();
    secure.emplace(ioc, *ctx);
    beast::get_lowest_layer(*secure).expires_after(timeout);
    asio::co_spawn(ioc, PostSteps(*secure, *url, body, answer, ec, stage), finish);
  } else {
    plain.emplace(ioc);
    plain->expires_after(timeout);
    asio::co_spawn(ioc, PostSteps(*plain, *url, body, answer, ec, stage), finish);
  }
  // The resolver is not bound by the stream's timer; run_for bounds it too.
  ioc.run_for(timeout + milliseconds(500));
  // Reached when run_for ended first, after 5.5 s for a timeout of 5 s. A stream timeout normally
  // finishes the coroutine with an error code and is reported below instead.
  if (!done) {
    ioc.stop();
    return Error(ErrorCode::kUnavailable, stage + ": timed out");
  }
  if (ec) return NetError(stage, ec);
  return answer;
}

}  // namespace lorvane::discovery
