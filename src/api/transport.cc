/*
 * Serves HTTP and WebSocket connections with Boost.Asio and Beast. TransportImpl accepts sockets
 * and gives each its own strand; an HttpSession reads a request there, has a thread pool run the
 * handler, and returns to the strand to write the answer. An accepted upgrade moves the stream
 * into a WsSession, which reports opening and closing through the callbacks and queues outgoing
 * messages. Sessions stay alive through the shared pointers held by their pending handlers, and
 * they reach callbacks, options and pools through the transport that created them.
 */
#include "api/transport.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/respond.h"
#include "logger/logger.h"

namespace lorvane::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

// After an error answer the peer may still be sending its body; reading it away for a while
// before closing keeps the kernel from resetting the connection over the unread bytes (which
// would destroy the answer on the way).
constexpr size_t kDrainLimit = 4 << 20;
// Covers the whole drain, not a single read; whichever of the time and byte limits is hit first
// ends it.
constexpr std::chrono::seconds kDrainTimeout{5};

class TransportImpl;

// A dual-stack listener sees IPv4 clients in the mapped form ::ffff:a.b.c.d. Unwrapping it gives a
// client the same text whichever kind of socket accepted it.
std::string IpText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address.to_v6().to_v4().to_string();
  }
  return address.to_string();
}

// Fills `out` from a Beast request; false when the target is not a path ("*", bad forms).
bool Convert(const BeastRequest& req, HttpRequest* out) {
  out->method = std::string(req.method_string());
  out->target = std::string(req.target());
  out->version = static_cast<int>(req.version());
  std::string_view target = out->target;
  // The absolute form ("http://host/path") is reduced to its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  if (target.empty() || target.front() != '/') return false;
  size_t q = target.find('?');
  // Without a question mark q is npos and the whole target is the path. "/a?b=1" splits into "/a"
  // and "b=1".
  out->path = std::string(target.substr(0, q));
  out->query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  if (size_t hash = out->query.find('#'); hash != std::string::npos) out->query.resize(hash);
  out->headers.clear();
  // Repeated headers stay separate entries.
  for (const auto& field : req) {
    out->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Copied rather than moved, because the Beast request is still needed for the keep-alive
  // decision or the WebSocket handshake.
  out->body = req.body();
  return true;
}

// One dashboard connection after its upgrade. Send and Close may come from any thread and post
// their work to the strand, where the read loop and the write chain also run, so the members need
// no lock.
class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(beast::tcp_stream&& stream, TransportImpl* owner)
      : ws_(std::move(stream)), owner_(owner) {}

  void Start(BeastRequest request, HttpRequest logged,
             std::chrono::steady_clock::time_point started);
  void Send(std::shared_ptr<const std::string> text) override;
  void Close() override;

 private:
  void doRead();
  void doWrite();

  websocket::stream<beast::tcp_stream> ws_;
  // Not owned. Handlers use it for callbacks and limits, so the transport must outlive them.
  TransportImpl* const owner_;
  BeastRequest request_;
  beast::flat_buffer buffer_;
  // Touched only on the connection's strand.
  std::deque<std::shared_ptr<const std::string>> queue_;
  // True while a write is pending; Beast allows one at a time on a stream, and this flag keeps
  // Send from starting a second.
  bool writing_ = false;
  // Set once the read loop has ended; messages that arrive later are dropped.
  bool closed_ = false;
};

// One HTTP connection, handling a single request at a time: doRead, onRead, a pool thread,
// onReply, write, and back to doRead on keep-alive. The next read starts after the answer is
// written, which is why one set of request and response members is enough.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, TransportImpl* owner);
  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the session.
  void Run() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&HttpSession::doRead, shared_from_this()));
  }

 private:
  void doRead();
  void onRead(beast::error_code ec, size_t bytes);
  void onReply(HttpResponse response, bool upgrade, HttpRequest logged);
  void answerError(int status, std::string_view message);
  void write(HttpResponse response, bool close, HttpRequest logged);
  void drainAndClose();
  void drainSome();

  beast::tcp_stream stream_;
  TransportImpl* const owner_;
  std::string remote_ip_;
  unsigned short remote_port_ = 0;
  // Kept across requests, as it may already hold the beginning of the next one.
  beast::flat_buffer buffer_;
  // A Beast parser handles one message, so doRead builds a new one for each request.
  std::optional<http::request_parser<http::string_body>> parser_;
  BeastRequest request_;
  // Must live until the asynchronous write has finished, since the write refers to it rather than
  // copying it.
  std::shared_ptr<BeastResponse> response_;
  // Taken when the read completes, so logged durations leave out the time the client took to send
  // the request.
  std::chrono::steady_clock::time_point started_;
  std::vector<char> drain_buffer_;
  size_t drained_ = 0;
};

// Owns the listener and the threads. I/O threads run socket work while two pools run request
// handlers, so a slow handler does not hold up reading and writing. Members are built in
// declaration order, and the acceptor and timer need ioc_ to exist first.
class TransportImpl : public Transport {
 public:
  TransportImpl(TransportCallbacks callbacks, TransportOptions options)
      : callbacks_(std::move(callbacks)),
        options_(options),
        pool_(static_cast<size_t>(std::max(1, options.handler_threads))),
        light_pool_(1),
        acceptor_(asio::make_strand(ioc_)),
        retry_timer_(acceptor_.get_executor()) {}
  // Threads must be joined before the members they use are destroyed; destroying a joinable
  // std::thread would end the process.
  ~TransportImpl() override { Stop(); }

  Status Listen(const std::string& host, const std::string& port) override;
  unsigned short port() const override { return port_; }
  void Stop() override;

  const TransportCallbacks& callbacks() const { return callbacks_; }
  const TransportOptions& options() const { return options_; }
  asio::thread_pool& pool() { return pool_; }
  asio::thread_pool& light_pool() { return light_pool_; }

 private:
  void doAccept();

  const TransportCallbacks callbacks_;
  const TransportOptions options_;
  asio::io_context ioc_;
  asio::thread_pool pool_;
  // A single thread for the requests that is_light picks, so they do not queue behind slower
  // handlers in the main pool.
  asio::thread_pool light_pool_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  // Keeps the I/O threads inside run() at moments when no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
};

// --- WebSocket ---

void WsSession::Start(BeastRequest request, HttpRequest logged,
                      std::chrono::steady_clock::time_point started) {
  request_ = std::move(request);
  // The WebSocket layer brings its own handshake and idle timeouts, taking the place of the stream
  // timer that onReply switched off.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A larger incoming message makes the read fail, which ends the connection.
  ws_.read_message_max(owner_->options().ws_read_limit);
  ws_.async_accept(request_, [self = shared_from_this(), logged = std::move(logged),
                              started](beast::error_code ec) {
    if (self->owner_->callbacks().on_logged) {
      self->owner_->callbacks().on_logged(logged, ec ? 400 : 101, 0,
                                          std::chrono::steady_clock::now() - started);
    }
    // After a failed handshake neither on_open nor on_close is called; the request is still
    // logged, with status 400.
    if (ec) return;
    // Comes before the first read, so on_close cannot arrive ahead of on_open.
    if (self->owner_->callbacks().on_open) self->owner_->callbacks().on_open(self);
    self->doRead();
  });
}

// Reads for as long as the connection lasts. A pending read is how a disconnect is noticed, and
// since the loop stops at the first error, on_close is reported once.
void WsSession::doRead() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->closed_ = true;
      self->queue_.clear();
      if (self->owner_->callbacks().on_close) self->owner_->callbacks().on_close(self);
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      return;
    }
    // Messages from the dashboard carry nothing the server needs.
    self->buffer_.consume(self->buffer_.size());
    self->doRead();
  });
}

// The text is shared, so one message can go to many dashboards without copies. When the queue is
// full the new message is dropped silently and the connection stays open.
void WsSession::Send(std::shared_ptr<const std::string> text) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
    // The message being written still counts, as it leaves the queue after its write: with a limit
    // of 3, one in progress and two waiting, the next is dropped.
    if (self->closed_ || self->queue_.size() >= self->owner_->options().ws_queue_limit) return;
    self->queue_.push_back(std::move(text));
    if (!self->writing_) self->doWrite();
  });
}

// Call it with a message in the queue and no write pending. On completion it calls itself for the
// next one, so messages go out in the order they were queued.
void WsSession::doWrite() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(*queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t) {
                    self->writing_ = false;
                    if (!self->queue_.empty()) self->queue_.pop_front();
                    // A failed write leaves the connection to its reader, which notices too.
                    if (ec) {
                      self->queue_.clear();
                      return;
                    }
                    if (!self->queue_.empty()) self->doWrite();
                  });
}

// Ends the TCP connection directly, without a WebSocket close frame. The pending read then fails,
// and its handler does the usual clean-up and reports on_close.
void WsSession::Close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->ws_).socket().close(ignored);
  });
}

// --- HTTP ---

HttpSession::HttpSession(tcp::socket&& socket, TransportImpl* owner)
    : stream_(std::move(socket)), owner_(owner) {
  beast::error_code ec;
  tcp::endpoint remote = stream_.socket().remote_endpoint(ec);
  // The peer may already be gone, in which case the address stays empty and the port 0.
  if (!ec) {
    remote_ip_ = IpText(remote.address());
    remote_port_ = remote.port();
  }
}

void HttpSession::doRead() {
  parser_.emplace();
  parser_->body_limit(owner_->options().body_limit);
  parser_->header_limit(static_cast<std::uint32_t>(owner_->options().header_limit));
  // One deadline for the wait and the whole request, so it also limits how long a kept-alive
  // connection may sit idle.
  stream_.expires_after(owner_->options().read_timeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
}

void HttpSession::onRead(beast::error_code ec, size_t) {
  started_ = std::chrono::steady_clock::now();
  // The client has gone, fallen silent or been cut off, so the connection is closed without an
  // answer or a log entry.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::eof) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    return;
  }
  // The limits have their own status codes and must be tested before the general error below.
  if (ec == http::error::body_limit) return answerError(413, "Request body too large");
  if (ec == http::error::header_limit) return answerError(431, "Request header fields too large");
  if (ec) return answerError(400, "Bad Request");

  request_ = parser_->release();
  HttpRequest request;
  request.remote_ip = remote_ip_;
  request.remote_port = remote_port_;
  if (!Convert(request_, &request)) return answerError(400, "Bad Request");

  const auto& is_light = owner_->callbacks().is_light;
  // The test runs on an I/O thread and should therefore be quick. Without an is_light callback
  // everything goes to the main pool.
  asio::thread_pool& pool = is_light && is_light(request) ? owner_->light_pool() : owner_->pool();
  // The captured pointer keeps the session alive while the handler runs; no socket operation is
  // pending during that time.
  asio::post(pool, [self = shared_from_this(), request = std::move(request)]() mutable {
    TransportCallbacks::Reply reply;
    try {
      reply = self->owner_->callbacks().handle(request);
    } catch (...) {
      reply.response = HttpError(500, "Internal Server Error");
      reply.upgrade = false;
    }
    // Back to the strand, since the stream must not be touched from a pool thread. The request
    // travels along for the log entry made after the write.
    asio::post(self->stream_.get_executor(),
               [self, response = std::move(reply.response), upgrade = reply.upgrade,
                request = std::move(request)]() mutable {
                 self->onReply(std::move(response), upgrade, std::move(request));
               });
  });
}

void HttpSession::onReply(HttpResponse response, bool upgrade, HttpRequest logged) {
  if (upgrade) {
    stream_.expires_never();
    // The socket now belongs to the WebSocket session. This session starts no further operation,
    // so it goes away once its last handler is finished.
    auto ws = std::make_shared<WsSession>(std::move(stream_), owner_);
    ws->Start(std::move(request_), std::move(logged), started_);
    return;
  }
  write(std::move(response), !request_.keep_alive(), std::move(logged));
}

// Answers a request that could not be read or converted, then closes: after a failed parse the
// start of a next request can no longer be found.
void HttpSession::answerError(int status, std::string_view message) {
  HttpRequest logged;
  logged.remote_ip = remote_ip_;
  logged.remote_port = remote_port_;
  // With a complete header the log entry can show method, target and headers; otherwise it carries
  // just the peer.
  if (parser_ && parser_->is_header_done()) {
    const auto& partial = parser_->get();
    logged.method = std::string(partial.method_string());
    logged.target = std::string(partial.target());
    logged.version = static_cast<int>(partial.version());
    logged.path = logged.target.substr(0, logged.target.find('?'));
    size_t q = logged.target.find('?');
    logged.query = q == std::string::npos ? "" : logged.target.substr(q + 1);
    for (const auto& field : partial) {
      logged.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  // Clears what an earlier request on this connection may have left, as write takes the version
  // from here.
  request_ = {};
  request_.version(11);
  write(HttpError(status, message), /*close=*/true, std::move(logged));
}

// Sends the answer, logs it when the write ends, then reads the next request or closes. On a
// failed write nothing further is started, and the session is released.
void HttpSession::write(HttpResponse response, bool close, HttpRequest logged) {
  auto res = std::make_shared<BeastResponse>();
  res->version(request_.version() == 10 ? 10 : 11);
  res->result(static_cast<unsigned>(response.status));
  // insert, unlike set, keeps several headers of the same name.
  for (auto& [name, value] : response.headers) res->insert(name, value);
  // These statuses have no body. Skipping prepare_payload avoids a Content-Length header, and a
  // body the handler supplied is dropped and logged as size 0.
  bool bodiless = response.status == 304 || response.status == 204 || response.status < 200;
  // Taken before the body is moved out below.
  size_t body_size = bodiless ? 0 : response.body.size();
  if (!bodiless) {
    res->body() = std::move(response.body);
    res->prepare_payload();
  }
  res->keep_alive(!close);
  response_ = res;
  // A client that stops reading must not hold the connection forever.
  stream_.expires_after(owner_->options().read_timeout);
  http::async_write(stream_, *response_,
                    [self = shared_from_this(), close, body_size, logged = std::move(logged),
                     status = response.status](beast::error_code ec, size_t) {
                      if (self->owner_->callbacks().on_logged) {
                        self->owner_->callbacks().on_logged(
                            logged, status, body_size,
                            std::chrono::steady_clock::now() - self->started_);
                      }
                      self->response_.reset();
                      if (ec) return;
                      if (close) return self->drainAndClose();
                      self->doRead();
                    });
}

void HttpSession::drainAndClose() {
  beast::error_code ignored;
  // Closing the sending side alone tells the client the answer is complete while its remaining
  // bytes can still be read.
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  drain_buffer_.resize(64 << 10);
  drained_ = 0;
  stream_.expires_after(kDrainTimeout);
  // Whatever the parser had buffered is already read away.
  buffer_.consume(buffer_.size());
  drainSome();
}

// Discards input until an error, the deadline or the byte limit. With full 64 KiB reads, 64 of
// them reach exactly 4 MiB and the 65th goes over and closes.
void HttpSession::drainSome() {
  stream_.async_read_some(asio::buffer(drain_buffer_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kDrainLimit) {
                              beast::error_code ignored;
                              self->stream_.socket().close(ignored);
                              return;
                            }
                            self->drainSome();
                          });
}

// --- Listener ---

Status TransportImpl::Listen(const std::string& host, const std::string& port) {
  // The whole text must be a number from 0 to 65535: "80x" leaves characters unread and "70000" is
  // too large, and both are refused before a socket is opened.
  unsigned int port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() ||
      port_number > 65535) {
    return Error::Invalid(
        fmt::format("listen tcp {}:{}: address {}: invalid port", host, port, port));
  }
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Error(ErrorCode::kIo,
                 fmt::format("listen tcp {}:{}: {}: {}", host, port, op, ec.message()));
  };

  beast::error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = host.empty();
  if (dual_stack) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_number));
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("address", ec);
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port_number));
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 on this host: every IPv4 interface instead.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_number));
    acceptor_.open(endpoint.protocol(), ec);
    // Cleared because the v6_only option below does not apply to an IPv4 socket.
    dual_stack = false;
  }
  if (ec) return fail("socket", ec);
  // Lets the IPv6 socket take IPv4 connections as well; it has to be set before bind.
  if (dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Asks the socket, because with port "0" the system picks the number at bind.
  port_ = acceptor_.local_endpoint(ec).port();

  work_.emplace(ioc_.get_executor());
  // No I/O thread runs yet, so this queues the first accept until the threads below start.
  asio::dispatch(acceptor_.get_executor(), [this] { doAccept(); });
  for (int i = 0; i < std::max(1, options_.io_threads); ++i) {
    threads_.emplace_back([this] {
      // A handler's exception comes out of run(), which may simply be called again. A normal
      // return means the context was stopped, and the thread ends.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          logger::Print("API: I/O thread recovered from: %s", e.what());
        }
      }
    });
  }
  return OkStatus();
}

// Keeps one accept pending at a time. The new socket gets its own strand, so handlers of one
// connection do not overlap even with several I/O threads.
void TransportImpl::doAccept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
    // Stop has closed the acceptor, so the chain ends here.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spinning.
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) doAccept();
      });
      return;
    }
    std::make_shared<HttpSession>(std::move(s), this)->Run();
    doAccept();
  });
}

// Must not be called from a callback, as it would wait for the thread it runs on. A repeated call
// returns at once.
void TransportImpl::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The acceptor is closed on its own strand because an I/O thread may be using it. Without
  // threads, as after a failed Listen, nobody would run that step and the wait would not end.
  if (!threads_.empty()) {
    std::promise<void> closed;
    asio::dispatch(acceptor_.get_executor(), [this, &closed] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_timer_.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  work_.reset();
  // Handlers still queued are not run, so connections open at this point get no on_close.
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Waits for request handlers already handed to the pools; their answers go to the stopped
  // context and are not sent.
  pool_.join();
  light_pool_.join();
}

}  // namespace

// Nothing listens and no I/O thread runs until Listen is called on the result.
std::unique_ptr<Transport> Transport::Create(TransportCallbacks callbacks,
                                             TransportOptions options) {
  return std::make_unique<TransportImpl>(std::move(callbacks), options);
}

}  // namespace lorvane::api
