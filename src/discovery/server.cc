/*
 * Serves WebSocket, HTTP and UDP heartbeats from one io_context that a single thread runs, so the
 * hub and the sessions need no locks. An accepted socket becomes an HttpSession, which answers
 * requests through the hub until a client upgrades on /ws. Its stream then moves into a WsSession,
 * which feeds messages to the hub and writes what the hub queues. Sessions stay alive through the
 * shared pointers held by their pending handlers and, once open, by the hub. Other threads reach
 * the hub only by posting to the io_context, as Stats, Stop and the store's callback do. Listen
 * must succeed before the thread starts, and Stop must run on another thread because it joins that
 * one.
 */
#include "discovery/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "logger/logger.h"

namespace lorvane::discovery {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr size_t kHeaderLimit = 16 << 10;
constexpr size_t kDatagramLimit = 512;
constexpr size_t kKeptReadBuffer = 16 << 10;  // larger read buffers are freed after use

// On a socket that serves both families an IPv4 client shows up as ::ffff:a.b.c.d. Reducing that
// to a.b.c.d gives a client the same text whichever way the socket was opened, which matters
// because the hub counts attempts per address text.
std::string IpText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address.to_v6().to_v4().to_string();
  }
  return address.to_string();
}

class ServerImpl;

// One WebSocket client. Runs on the I/O thread only. Frames queued by Send are written one at a
// time; a close asked for while frames are queued goes out after them.
template <typename Stream>
class WsSession : public Conn, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, ServerImpl* owner, std::string ip)
      : ws_(std::move(stream)), owner_(owner), ip_(std::move(ip)) {}

  void Start(http::request<http::string_body> request);

  // A frame stays at the front of queue_ and in queued_bytes_ until its write has completed, so
  // QueuedBytes includes the frame on its way.
  void Send(std::string text) override {
    if (closing_ || closed_) return;
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    // Beast allows one write at a time. While writing_ is set, the completion handler in doWrite
    // picks up the new frame.
    if (!writing_) doWrite();
  }
  void Close(uint16_t code, std::string_view reason) override;
  size_t QueuedBytes() const override { return queued_bytes_; }
  void Pause(std::chrono::milliseconds for_time) override;
  void Resume() override {
    // A read that was under way when the session was paused goes on, so reading_ is checked to
    // keep a second one from starting beside it.
    if (!paused_) return;
    paused_ = false;
    // The cancelled wait ends with an error, which the handler in Pause takes as a reason to do
    // nothing.
    if (timer_) timer_->cancel();
    if (!reading_ && !closed_) doRead();
  }
  const std::string& RemoteIp() const override { return ip_; }

 private:
  void doRead();
  void doWrite();
  void doClose();
  void finish();

  websocket::stream<Stream> ws_;
  ServerImpl* const owner_;
  const std::string ip_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  std::optional<asio::steady_timer> timer_;  // made on the first timed pause
  websocket::close_reason close_reason_;
  // True while an async_read is outstanding. That read will report the end of the connection, so
  // the write and close handlers leave finish() to it.
  bool reading_ = false;
  // True while a frame or the close handshake is under way. Both count as writes and must not
  // overlap.
  bool writing_ = false;
  bool paused_ = false;
  bool closing_ = false;  // a close is asked for; nothing more is queued
  bool closed_ = false;   // the hub has heard OnClose
};

// One TCP connection until it turns into a WebSocket: TLS handshake (when serving TLS), then
// HTTP requests answered by the hub, kept alive as the client asks.
template <typename Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, ServerImpl* owner, std::string ip)
      : stream_(std::move(stream)), owner_(owner), ip_(std::move(ip)) {}
  void Run();

 private:
  void doRead();
  void onRead(beast::error_code ec);
  void shutdown();

  Stream stream_;
  ServerImpl* const owner_;
  const std::string ip_;
  beast::flat_buffer buffer_;
  // A Beast parser takes one message only, so doRead makes a new one for each request.
  std::optional<http::request_parser<http::string_body>> parser_;
  // Held here because async_write only refers to the message, which must last until the write
  // completes.
  std::shared_ptr<http::response<http::string_body>> response_;
};

// Member order matters: ioc_ comes before the acceptor, socket and timer built on it, and options_
// before hub_, which is made from options_.hub. Handlers capture `this`, so the object must not
// move once Listen has run.
class ServerImpl : public DiscoveryServer {
 public:
  ServerImpl(Store& store, ServerOptions options)
      : options_(std::move(options)),
        store_(store),
        acceptor_(ioc_),
        udp_(ioc_),
        sweep_(ioc_),
        tls_(ssl::context::tls_server),
        hub_(std::make_unique<Hub>(store, options_.hub)) {}
  ~ServerImpl() override { Stop(); }

  Status Listen();
  unsigned short port() const override { return port_; }
  bool tls() const override { return use_tls_; }
  HubStats Stats() override;
  void Stop() override;

  Hub& hub() { return *hub_; }
  const ServerOptions& options() const { return options_; }
  ssl::context& tls_context() { return tls_; }
  // Each accepted connection is counted once and must end here once. On an upgrade the duty passes
  // from the HttpSession to the WsSession together with the stream.
  void SessionEnded() { --connections_; }

 private:
  Status loadTls();
  void doAccept();
  void doReceive();
  void scheduleSweep();
  void waitForSessions();

  const ServerOptions options_;
  Store& store_;
  // The 1 is Asio's concurrency hint: one thread runs this context.
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  udp::socket udp_;
  asio::steady_timer sweep_;
  ssl::context tls_;
  bool use_tls_ = false;
  std::unique_ptr<Hub> hub_;  // touched on the I/O thread only
  // One buffer is enough because the next receive starts only after the hub has handled the
  // previous datagram.
  std::array<char, kDatagramLimit> datagram_{};
  udp::endpoint datagram_from_;
  size_t connections_ = 0;  // I/O thread only
  std::chrono::steady_clock::time_point stopping_deadline_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
};

// --- WebSocket session ---

template <typename Stream>
void WsSession<Stream>::Start(http::request<http::string_body> request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = owner_->options().http_timeout;
  timeouts.idle_timeout = owner_->options().ws_idle_timeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  // A longer message makes the read fail, and the failed read ends the session through finish().
  ws_.read_message_max(owner_->options().max_message_bytes);
  // Each queued text leaves as one WebSocket frame instead of being split by the write buffer
  // size.
  ws_.auto_fragment(false);
  auto self = this->shared_from_this();
  ws_.async_accept(request, [self, request](beast::error_code ec) {
    if (ec) {
      // The hub has not heard of this session yet, so only the connection count is settled. Going
      // through finish() would report an OnClose without an OnOpen.
      self->owner_->SessionEnded();
      return;
    }
    // OnOpen comes before the first read so that the hub knows the session, and has queued its
    // challenge, by the time a message arrives.
    self->owner_->hub().OnOpen(self);
    self->doRead();
  });
}

template <typename Stream>
void WsSession<Stream>::doRead() {
  if (paused_ || closed_ || reading_) return;
  reading_ = true;
  ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
    self->reading_ = false;
    if (ec) return self->finish();
    if (self->closed_) return;
    // The view points into buffer_ and is valid only until the consume below, so the hub must copy
    // what it wants to keep.
    std::string_view text(static_cast<const char*>(self->buffer_.data().data()),
                          self->buffer_.size());
    self->owner_->hub().OnMessage(self.get(), text);
    self->buffer_.consume(self->buffer_.size());
    if (self->buffer_.capacity() > kKeptReadBuffer) self->buffer_.shrink_to_fit();
    // If the hub paused the session during OnMessage, this call returns at once and Resume starts
    // the next read.
    self->doRead();
  });
}

template <typename Stream>
void WsSession<Stream>::doWrite() {
  writing_ = true;
  ws_.text(true);
  // The write refers to the string inside queue_. Adding to the back of a deque does not move its
  // elements, so Send may queue more meanwhile, but the front must stay until the handler runs.
  ws_.async_write(asio::buffer(queue_.front()),
                  [self = this->shared_from_this()](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    size_t before = self->queued_bytes_;
                    if (!self->queue_.empty()) {
                      self->queued_bytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                    }
                    if (ec) {
                      // The reader notices too, unless it is paused: then this is the only one that
                      // knows.
                      self->queue_.clear();
                      self->queued_bytes_ = 0;
                      if (!self->reading_) self->finish();
                      return;
                    }
                    size_t high = self->owner_->options().hub.write_high_water;
                    // Fires only when this write crosses half the mark. With a mark of 1,000,000,
                    // going from 600,000 to 400,000 bytes reports once, and the next write from
                    // 400,000 down reports nothing. The hub holds senders above the full mark, and
                    // the gap between the two levels keeps them from stopping and starting with
                    // every frame.
                    if (before > high / 2 && self->queued_bytes_ <= high / 2 && !self->closed_) {
                      self->owner_->hub().OnDrained(self.get());
                    }
                    if (!self->queue_.empty()) return self->doWrite();
                    // Reached only with an empty queue, which is how a close goes out after the
                    // frames queued before it.
                    if (self->closing_) self->doClose();
                  });
}

template <typename Stream>
void WsSession<Stream>::Close(uint16_t code, std::string_view reason) {
  // The first close wins; a later code or reason is ignored.
  if (closing_ || closed_) return;
  closing_ = true;
  close_reason_.code = code;
  close_reason_.reason = std::string(reason);
  if (code == 1013) {
    // A reader too slow for its queue: what is queued goes, except a frame already on its way.
    while (queue_.size() > (writing_ ? 1 : 0)) {
      queued_bytes_ -= queue_.back().size();
      queue_.pop_back();
    }
  }
  // With a write under way, its completion handler calls doClose once the queue is empty.
  if (!writing_) doClose();
}

template <typename Stream>
void WsSession<Stream>::doClose() {
  writing_ = true;
  // With a read outstanding, that read completes with an error when the close handshake ends, and
  // it calls finish().
  ws_.async_close(close_reason_, [self = this->shared_from_this()](beast::error_code) {
    self->writing_ = false;
    // A paused session has no read waiting to see the end.
    if (!self->reading_) self->finish();
  });
}

template <typename Stream>
void WsSession<Stream>::Pause(std::chrono::milliseconds for_time) {
  if (closed_) return;
  // A read already started is not cancelled: its message still reaches the hub, and the pause
  // takes hold at the next doRead.
  paused_ = true;
  if (for_time <= std::chrono::milliseconds::zero()) return;
  if (!timer_) timer_.emplace(ws_.get_executor());
  // Setting a new expiry cancels an earlier wait, so of several timed pauses the latest decides.
  timer_->expires_after(for_time);
  timer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (!ec) self->Resume();
  });
}

template <typename Stream>
void WsSession<Stream>::finish() {
  // The read, write and close handlers can all arrive here. The flag lets the first one through,
  // so the connection count drops once and the hub hears one OnClose.
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  if (timer_) timer_->cancel();
  owner_->SessionEnded();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  // Comes last because the hub drops its reference to this session in OnClose. The `self` of the
  // calling handler keeps the object alive until that handler returns.
  owner_->hub().OnClose(this);
}

// --- HTTP session ---

template <typename Stream>
void HttpSession<Stream>::Run() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The timer covers the whole handshake, so a client that connects and stays silent is dropped
    // after http_timeout.
    beast::get_lowest_layer(stream_).expires_after(owner_->options().http_timeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) {
                                // Nothing can be answered without TLS. The socket closes when this
                                // handler's `self`, the last reference, goes away.
                                self->owner_->SessionEnded();
                                return;
                              }
                              self->doRead();
                            });
  } else {
    doRead();
  }
}

template <typename Stream>
void HttpSession<Stream>::doRead() {
  // Only the parser is renewed. buffer_ stays, since it may already hold the start of the next
  // request on a kept-alive connection.
  parser_.emplace();
  parser_->body_limit(owner_->options().max_http_body);
  parser_->header_limit(static_cast<uint32_t>(kHeaderLimit));
  // Restarted for each request, so it also limits how long a kept-alive connection may sit idle.
  beast::get_lowest_layer(stream_).expires_after(owner_->options().http_timeout);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

template <typename Stream>
void HttpSession<Stream>::onRead(beast::error_code ec) {
  // Zero means that a whole request was read. Other values are answered here without asking the
  // hub, and the connection then closes, because the position in the stream is no longer known.
  int status = 0;
  std::string error;
  if (ec == http::error::body_limit) {
    status = 413, error = "request body too large";
  } else if (ec == http::error::header_limit) {
    status = 431, error = "request header fields too large";
  } else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
             ec == asio::error::eof || ec == asio::error::connection_reset ||
             ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated) {
    // The client has gone or run out of time, so there is nobody to answer.
    return shutdown();
  } else if (ec) {
    status = 400, error = "bad request";
  }

  auto res = std::make_shared<http::response<http::string_body>>();
  bool keep_alive = false;
  if (status == 0) {
    http::request<http::string_body> req = parser_->release();
    std::string_view target = req.target();
    // Drops the query: "/ws?a=1" gives "/ws". Without a '?' find returns npos and substr keeps the
    // whole target.
    std::string_view path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      if (path == "/ws") {
        // The WebSocket stream has timeouts of its own, set in Start. The TCP timer left running
        // would cut the session off after http_timeout.
        beast::get_lowest_layer(stream_).expires_never();
        auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), owner_, ip_);
        ws->Start(std::move(req));
        // stream_ has been moved away, so this session must not touch it again. It also leaves
        // SessionEnded to the WsSession.
        return;
      }
      status = 404, error = "not found";
    } else {
      HttpAnswer answer = owner_->hub().HandleHttp(req.method_string(), path, req.body(), ip_);
      res->result(static_cast<unsigned>(answer.status));
      res->set(http::field::content_type, answer.content_type);
      res->body() = std::move(answer.body);
      keep_alive = req.keep_alive();
      res->version(req.version());
    }
  }
  if (status != 0) {
    res->result(static_cast<unsigned>(status));
    res->set(http::field::content_type, "application/json");
    // The texts placed here are fixed ones from this method without quotes or backslashes, so they
    // need no JSON escaping.
    res->body() = fmt::format("{{\"error\":\"{}\"}}", error);
    res->version(11);
  }
  // Follows the version, because whether a Connection header is needed depends on it: HTTP/1.1
  // keeps alive by default, HTTP/1.0 does not.
  res->keep_alive(keep_alive);
  // Sets Content-Length from the body, so the body must be complete by now.
  res->prepare_payload();
  response_ = res;
  beast::get_lowest_layer(stream_).expires_after(owner_->options().http_timeout);
  http::async_write(stream_, *response_,
                    [self = this->shared_from_this(), keep_alive](beast::error_code wec, size_t) {
                      self->response_.reset();
                      if (wec || !keep_alive) return self->shutdown();
                      self->doRead();
                    });
}

template <typename Stream>
void HttpSession<Stream>::shutdown() {
  owner_->SessionEnded();
  beast::error_code ignored;
  // Ends the sending side first, so the client sees the end of the stream after the last answer.
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(stream_).close();
}

// --- server ---

Status ServerImpl::loadTls() {
  // With neither file given, use_tls_ stays false and doAccept makes plain sessions.
  if (options_.tls_cert.empty() && options_.tls_key.empty()) return OkStatus();
  if (options_.tls_cert.empty() || options_.tls_key.empty()) {
    return Error::Invalid("TLS needs both -tls-cert and -tls-key");
  }
  beast::error_code ec;
  tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  tls_.use_certificate_chain_file(options_.tls_cert, ec);
  if (ec) {
    return Error::Invalid(
        fmt::format("failed to load TLS certificate {}: {}", options_.tls_cert, ec.message()));
  }
  // The key is loaded after the certificate so that OpenSSL can compare them: a key of another
  // certificate fails here, not at the first handshake.
  tls_.use_private_key_file(options_.tls_key, ssl::context::pem, ec);
  if (ec) {
    return Error::Invalid(
        fmt::format("failed to load TLS key {}: {}", options_.tls_key, ec.message()));
  }
  use_tls_ = true;
  return OkStatus();
}

Status ServerImpl::Listen() {
  LORVANE_RETURN_IF_ERROR(loadTls());
  const std::string& host = options_.host;
  const std::string& port = options_.port;
  unsigned int number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number up to 65535: "80a", "-1", "70000" and an empty port are all
  // refused.
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Error::Invalid(fmt::format("listen tcp {}:{}: invalid port", host, port));
  }
  auto fail = [&](std::string_view proto, std::string_view op, const beast::error_code& ec) {
    return Error(ErrorCode::kIo,
                 fmt::format("listen {} {}:{}: {}: {}", proto, host, port, op, ec.message()));
  };
  beast::error_code ec;
  // An empty host means the IPv6 wildcard, which also takes IPv4 once v6_only is off.
  asio::ip::address address = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                           : asio::ip::make_address(host, ec);
  if (ec) return fail("tcp", "address", ec);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(number));
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    // A machine without IPv6 cannot open that socket, so the IPv4 wildcard is tried before giving
    // up.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(number));
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("tcp", "socket", ec);
  if (endpoint.address().is_v6() && host.empty())
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted server bind while connections of its predecessor are still in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("tcp", "bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("tcp", "listen", ec);
  // With port "0" the system has only now chosen a number. It is read back so that UDP can bind
  // the same one; if that is taken for UDP, Listen fails.
  port_ = acceptor_.local_endpoint(ec).port();

  // Heartbeat datagrams arrive on the same port number.
  udp::endpoint udp_endpoint(endpoint.address(), port_);
  udp_.open(udp_endpoint.protocol(), ec);
  if (ec) return fail("udp", "socket", ec);
  if (udp_endpoint.address().is_v6() && host.empty()) udp_.set_option(asio::ip::v6_only(false), ec);
  udp_.bind(udp_endpoint, ec);
  if (ec) return fail("udp", "bind", ec);

  LORVANE_RETURN_IF_ERROR(store_.Subscribe(options_.hub.instance, [this](std::string message) {
    // The hub belongs to the I/O thread, so a message from the store is handed over, whichever
    // thread brings it. Messages that come before the thread starts wait in the queue.
    asio::post(ioc_, [this, message = std::move(message)] { hub_->OnRemote(message); });
  }));

  // These calls give the context work before run() is entered; with none, run() would return at
  // once and the thread would end.
  doAccept();
  doReceive();
  scheduleSweep();
  thread_ = std::thread([this] {
    // An exception from a handler leaves run(), which Asio allows to be called again without a
    // restart. A normal return means that waitForSessions stopped the context.
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logger::Error("DISCOVERY", "I/O thread recovered from: %s", e.what());
      }
    }
  });
  return OkStatus();
}

void ServerImpl::doAccept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // The acceptor was closed by Stop, so the chain of accepts ends. After other errors the next
    // accept is still started.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      // Frames are often small and should not wait for more data to fill a packet.
      socket.set_option(tcp::no_delay(true), ignored);
      auto remote = socket.remote_endpoint(ignored);
      if (connections_ >= options_.max_connections) {
        socket.close(ignored);
      } else {
        ++connections_;
        std::string ip = IpText(remote.address());
        if (use_tls_) {
          std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), tls_), this, ip)
              ->Run();
        } else {
          std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), this, ip)
              ->Run();
        }
      }
    }
    doAccept();
  });
}

void ServerImpl::doReceive() {
  udp_.async_receive_from(asio::buffer(datagram_), datagram_from_,
                          [this](beast::error_code ec, size_t n) {
                            if (ec == asio::error::operation_aborted || !udp_.is_open()) return;
                            if (!ec) hub_->OnDatagram(std::string_view(datagram_.data(), n));
                            doReceive();
                          });
}

// Polls until every session has ended or the deadline has passed, then stops the loop.
void ServerImpl::waitForSessions() {
  // Counts the hub's WebSocket sessions only; open HTTP connections are not waited for.
  if (hub_->Stats().connections == 0 || std::chrono::steady_clock::now() >= stopping_deadline_) {
    ioc_.stop();
    return;
  }
  // The sweep timer is free for this use because Stop has ended the sweep. At 5 ms a step, the 500
  // ms deadline allows about a hundred checks.
  sweep_.expires_after(std::chrono::milliseconds(5));
  sweep_.async_wait([this](beast::error_code) { waitForSessions(); });
}

void ServerImpl::scheduleSweep() {
  // Sweeping four times a period closes a silent session at most about a quarter period after its
  // limit.
  sweep_.expires_after(options_.hub.heartbeat_period / 4);
  sweep_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    hub_->Sweep();
    scheduleSweep();
  });
}

HubStats ServerImpl::Stats() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return {};
  }
  std::promise<HubStats> stats;
  // The references stay valid because the caller waits below for the value. Calling this on the
  // I/O thread would wait forever for a task queued behind itself.
  asio::post(ioc_, [&] { stats.set_value(hub_->Stats()); });
  return stats.get_future().get();
}

void ServerImpl::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  store_.Close();
  // False when Listen failed: the destructor still comes through here, but there are no sessions
  // to close and no thread to join.
  if (thread_.joinable()) {
    // Sessions get a close frame with 1001 and a moment to answer it.
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      udp_.close(ignored);
      // Ends the sweep's chain, whose handler returns on the error.
      sweep_.cancel();
      hub_->CloseAll();
      stopping_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      waitForSessions();
    });
    thread_.join();
  }
  // Lets go of the hub's sessions while ioc_, which their sockets belong to, still exists.
  hub_.reset();
}

}  // namespace

Result<std::unique_ptr<DiscoveryServer>> DiscoveryServer::Start(Store& store,
                                                                ServerOptions options) {
  // If Listen fails, leaving this function destroys the server, which runs Stop and closes what
  // was opened.
  auto server = std::make_unique<ServerImpl>(store, std::move(options));
  LORVANE_RETURN_IF_ERROR(server->Listen());
  return std::unique_ptr<DiscoveryServer>(std::move(server));
}

}  // namespace lorvane::discovery
