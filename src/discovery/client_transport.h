#pragma once

// The node's outgoing connections to a discovery server: one WebSocket (ws or wss) and single
// HTTP requests (http or https), on Boost.Beast. TLS peers are verified against the system's
// certificate store (or a given CA file) and the URL's host name.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lorvane::discovery {

// A ws, wss, http or https URL taken apart.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // explicit port, or "" when the URL names none
  std::string target;  // path and query, "/" when empty
  bool tls() const { return scheme == "wss" || scheme == "https"; }
  // The explicit port, else 443 for wss and https, else 80.
  std::string EffectivePort() const;
  // host:port with an IPv6 host in brackets.
  std::string HostPort() const;
};
// Errors name the text: "invalid URL \"x\": ...".
Result<Url> ParseUrl(std::string_view text);

struct TlsOptions {
  // PEM file of the certificate authorities to trust; the system store when empty.
  std::string ca_file;
};

// One client WebSocket. One task reads (Read); any task may write (writes are serialised);
// Shutdown from any task wakes both. The destructor shuts down and joins the I/O thread.
class WsConnection {
 public:
  // Connects, runs TLS for wss and upgrades to a WebSocket at the URL's path; `timeout` bounds
  // the whole opening.
  static Result<std::unique_ptr<WsConnection>> Open(const Url& url,
                                                    std::chrono::milliseconds timeout,
                                                    const TlsOptions& tls);
  virtual ~WsConnection() = default;

  // Waits for the next text or binary message. When the server closed the connection with a
  // close frame, the error is "websocket: close <code>" and close_code() holds the code.
  virtual Result<std::string> Read() = 0;
  virtual int close_code() const = 0;
  // Sends one text frame. Writes of all tasks go out one at a time; a write that cannot finish
  // within the write limit fails and shuts the connection down.
  virtual Status Write(const std::string& text) = 0;
  // Sends a close frame with `code`, waits up to `wait` for the close handshake, then closes
  // the socket.
  virtual void Close(uint16_t code, std::chrono::milliseconds wait) = 0;
  // Closes the socket at once; a waiting Read or Write fails.
  virtual void Shutdown() = 0;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// POSTs `body` as "application/json" to `url` and reads the whole answer within `timeout`.
Result<HttpAnswer> HttpPost(const std::string& url, const std::string& body,
                            std::chrono::milliseconds timeout, const TlsOptions& tls = {});

}  // namespace lorvane::discovery
