/*
 * Lets a test drive WebSocket clients of a local server while one background thread does their
 * network work. Dialling connects, shakes hands, starts the read loop and then reports the client.
 * Sends, closes and pauses are posted to the client's strand, where its queue and flags are used
 * without a lock. Received messages go to the callback on the loop thread, or else to an inbox
 * that the test waits on under a mutex. Device makes an identity and signs login challenges with
 * it.
 */
#include "ws_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "crypto/encoding.h"
#include "crypto/random.h"

namespace lorvane::discovery::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace

struct ClientLoop::Impl {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Declared last because it starts at once: ioc must exist, and without the work guard run()
  // would return for lack of work.
  std::thread thread{[this] { ioc.run(); }};
};

ClientLoop::ClientLoop() : impl_(std::make_unique<Impl>()) {}
ClientLoop::~ClientLoop() { Stop(); }

// A second call finds the thread already joined and does nothing. It must not be called from the
// loop thread, which cannot join itself.
void ClientLoop::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  // Handlers still pending are not run, so a client that is open now never records a close code.
  impl_->ioc.stop();
  impl_->thread.join();
}

namespace {

// Pending handlers hold a shared_ptr to the client, which keeps it alive while an operation is in
// flight even if the test drops it.
class BeastClient : public WsClient, public std::enable_shared_from_this<BeastClient> {
 public:
  BeastClient(asio::io_context& ioc, OnMessage on_message) : ws_(asio::make_strand(ioc)) {
    on_message_ = std::move(on_message);
  }

  void Connect(unsigned short port, std::function<void(bool)> done) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).async_connect(
        endpoint, [self = shared_from_this(), done](beast::error_code ec) {
          if (ec) return done(false);
          beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
          // 64 << 20 is 67108864 bytes (64 MiB); a longer message fails the read and ends the
          // connection.
          self->ws_.read_message_max(64 << 20);
          // A client masks what it sends through this buffer: the default 4 KiB would cut a
          // relay frame into many small writes.
          self->ws_.write_buffer_bytes(64 << 10);
          self->ws_.async_handshake("127.0.0.1", "/ws", [self, done](beast::error_code hec) {
            if (hec) return done(false);
            self->doRead();
            done(true);
          });
        });
  }

  void SendText(std::string text) override { post(std::move(text), true); }
  void SendBinary(std::string bytes) override { post(std::move(bytes), false); }

  // Messages queued before the close are still sent: if a write is running, the write handler
  // closes once the queue is empty. Later sends are dropped without notice.
  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->closing_) return;
      self->closing_ = true;
      if (!self->writing_) self->doClose();
    });
  }

  void PauseReading(bool paused) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), paused] {
      self->paused_ = paused;
      // The stream allows one read at a time, so resuming starts one only if none is in flight. A
      // read that was in flight when the pause came still delivers its message.
      if (!paused && !self->reading_) self->doRead();
    });
  }

 private:
  void post(std::string data, bool text) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), data = std::move(data), text]() mutable {
                 if (self->closing_ || self->done_) return;
                 self->queue_.emplace_back(std::move(data), text);
                 if (!self->writing_) self->doWrite();
               });
  }

  void doWrite() {
    writing_ = true;
    ws_.text(queue_.front().second);
    // The buffer only refers to the string, so the entry stays at the front until the write
    // completes. Appending to a deque does not move it.
    ws_.async_write(asio::buffer(queue_.front().first),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->queue_.pop_front();
                      if (ec) return;
                      if (!self->queue_.empty()) return self->doWrite();
                      if (self->closing_) self->doClose();
                    });
  }

  void doClose() {
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  void doRead() {
    if (paused_ || done_) return;
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) {
        self->done_ = true;
        // A close frame from the peer gives its code, such as 1000 for a normal close; any other
        // failure, such as a reset, gives 0.
        self->ended(ec == websocket::error::closed ? self->ws_.reason().code : 0);
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Reads append to the buffer, so it is emptied before the next message.
      self->buffer_.consume(self->buffer_.size());
      self->deliver(std::move(text));
      self->doRead();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, bool>> queue_;
  bool writing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool done_ = false;
};

}  // namespace

void WsClient::DialAsync(ClientLoop& loop, unsigned short port, OnMessage on_message,
                         std::function<void(std::shared_ptr<WsClient>)> done) {
  auto client = std::make_shared<BeastClient>(loop.impl().ioc, std::move(on_message));
  client->Connect(port, [client, done](bool ok) { done(ok ? client : nullptr); });
}

// Blocks until the loop thread reports success or failure, the latter as null. Calling it on the
// loop thread would deadlock.
std::shared_ptr<WsClient> WsClient::Dial(ClientLoop& loop, unsigned short port,
                                         OnMessage on_message) {
  std::promise<std::shared_ptr<WsClient>> result;
  DialAsync(loop, port, std::move(on_message),
            [&](std::shared_ptr<WsClient> c) { result.set_value(std::move(c)); });
  return result.get_future().get();
}

// With a callback set, the inbox stays empty and Next finds nothing. Text that is not JSON is
// kept, not dropped: "abc" is stored with type "<invalid>" and payload "abc".
void WsClient::deliver(std::string text) {
  if (on_message_) return on_message_(text);
  Json j = Json::parse(text, nullptr, false);
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(j.is_discarded() ? Json{{"type", "<invalid>"}, {"payload", text}} : j);
  }
  cv_.notify_all();
}

void WsClient::ended(int code) {
  {
    std::lock_guard lock(mu_);
    close_code_ = code;
  }
  cv_.notify_all();
}

// Takes out the first message of this type, including one that came before the call, and leaves
// the others in order. A message without a payload gives a null Json, while a timeout gives
// nullopt. A closed connection does not cut the wait short.
std::optional<Json> WsClient::Next(std::string_view type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if ((*it)["type"] == type) {
        found = std::move((*it)["payload"]);
        inbox_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

// Neither waits nor removes, so a later Next can still take the message.
bool WsClient::Has(std::string_view type) {
  std::lock_guard lock(mu_);
  for (const Json& m : inbox_) {
    if (m["type"] == type) return true;
  }
  return false;
}

std::optional<int> WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return close_code_.has_value(); });
  return close_code_;
}

bool WsClient::closed() {
  std::lock_guard lock(mu_);
  return close_code_.has_value();
}

Device Device::New() {
  Device d;
  d.id = crypto::NewUUID().value();
  d.keys = crypto::GenerateKeypair().value();
  return d;
}

// The signed text has no separators: challenge "abc", id "d1" and time 1700000000 give
// "abcd11700000000". The timestamp sent must be the one signed.
Json Device::AuthResponse(std::string_view challenge, int64_t time) const {
  std::string message = std::string(challenge) + id + std::to_string(time);
  return Json{{"deviceId", id},
              {"publicKey", keys.PublicKeyString()},
              {"signature", crypto::Base64Encode(keys.Sign(message).value())},
              {"timestamp", time}};
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace lorvane::discovery::testing
