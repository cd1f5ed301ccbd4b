#pragma once

// The HTTP/1.1 and WebSocket transport of the API server, on Boost.Beast. Private to the api
// component: handlers only see HttpRequest and HttpResponse.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "core/error.h"

namespace lorvane::api {

// One open dashboard socket. Send may be called from any thread: messages are queued and
// written one at a time on the connection's strand, so writes never overlap.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Queues one text frame; dropped when the connection is closed or its queue is full.
  virtual void Send(std::shared_ptr<const std::string> text) = 0;
  // Closes the socket; the reader then reports the connection closed.
  virtual void Close() = 0;
};

// What the transport asks of its owner. All callbacks may run concurrently.
struct TransportCallbacks {
  struct Reply {
    HttpResponse response;
    bool upgrade = false;  // accept the request as a WebSocket instead of answering it
  };
  // Decides a request; runs on a handler thread, never on an I/O thread.
  std::function<Reply(HttpRequest&)> handle;
  // Requests for which this answers true (cheap ones such as health checks) are decided on a
  // handler thread of their own, so that they are answered while every other handler thread is
  // busy. Unset: every request shares the handler threads.
  std::function<bool(const HttpRequest&)> is_light;
  // A WebSocket was accepted / has stopped reading (once each per connection).
  std::function<void(const std::shared_ptr<WsConnection>&)> on_open;
  std::function<void(const std::shared_ptr<WsConnection>&)> on_close;
  // Called once per answered request (status 101 for an accepted upgrade).
  std::function<void(const HttpRequest&, int status, size_t body_size,
                     std::chrono::steady_clock::duration took)>
      on_logged;
};

struct TransportOptions {
  int io_threads = 2;
  int handler_threads = 4;
  size_t body_limit = 1 << 20;
  size_t header_limit = 64 << 10;
  std::chrono::seconds read_timeout{60};
  size_t ws_queue_limit = 256;
  size_t ws_read_limit = 64 << 10;
};

class Transport {
 public:
  static std::unique_ptr<Transport> Create(TransportCallbacks callbacks, TransportOptions options);
  virtual ~Transport() = default;

  // Binds `host` ("" for every interface, IPv6 and IPv4) and `port` (text; "0" for any free
  // port), starts the threads and accepts connections.
  virtual Status Listen(const std::string& host, const std::string& port) = 0;
  virtual unsigned short port() const = 0;
  // Stops accepting and serving, joins every thread. Safe to call twice.
  virtual void Stop() = 0;
};

}  // namespace lorvane::api
