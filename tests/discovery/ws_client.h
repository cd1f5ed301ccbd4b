#pragma once

// A WebSocket client for the discovery server's tests and its load generator: many clients
// share one I/O thread; each keeps what it receives in an inbox or hands it to a callback.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "crypto/keys.h"

namespace lorvane::discovery::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One I/O thread for any number of clients. Clients must not outlive their loop.
class ClientLoop {
 public:
  ClientLoop();
  ~ClientLoop();
  // Ends the thread; clients held elsewhere can then be dropped safely. Safe twice.
  void Stop();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  // Runs on the loop's thread for every text message when set; the inbox is not filled then.
  using OnMessage = std::function<void(std::string_view text)>;

  // Opens ws://127.0.0.1:port/ws; null on failure. Blocks until connected.
  static std::shared_ptr<WsClient> Dial(ClientLoop& loop, unsigned short port,
                                        OnMessage on_message = nullptr);
  // The same without blocking: `done` runs on the loop's thread with the client or null.
  static void DialAsync(ClientLoop& loop, unsigned short port, OnMessage on_message,
                        std::function<void(std::shared_ptr<WsClient>)> done);
  virtual ~WsClient() = default;

  virtual void SendText(std::string text) = 0;
  virtual void SendBinary(std::string bytes) = 0;
  void Send(std::string_view type, const Json& payload) {
    SendText(Json{{"type", type}, {"payload", payload}}.dump());
  }
  virtual void Close() = 0;
  // Stops / restarts reading from the socket (to play a slow reader).
  virtual void PauseReading(bool paused) = 0;

  // The first message of `type` in the inbox (removed), waiting up to `timeout`.
  std::optional<Json> Next(std::string_view type, std::chrono::milliseconds timeout = 5s);
  // Whether a message of `type` is in the inbox now.
  bool Has(std::string_view type);
  // The close code once the connection ended (0 without a close frame), waiting up to `timeout`.
  std::optional<int> WaitClosed(std::chrono::milliseconds timeout = 5s);
  bool closed();

 protected:
  void deliver(std::string text);
  void ended(int code);
  OnMessage on_message_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> inbox_;         // guarded by mu_
  std::optional<int> close_code_;  // guarded by mu_
};

// A device identity for tests: a random UUID and keypair.
struct Device {
  std::string id;
  crypto::Keypair keys;
  static Device New();
  // The auth_response payload for `challenge`, signed at `time` (Unix seconds).
  Json AuthResponse(std::string_view challenge, int64_t time) const;
};

int64_t UnixNow();

}  // namespace lorvane::discovery::testing
