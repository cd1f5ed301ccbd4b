#pragma once

// lorvane-discovery: the discovery server on one port number: WebSocket (/ws), HTTP (PIN
// pairing, unpair, /health, /metrics) over TCP, and heartbeat datagrams over UDP. Plain
// ws/http by default (behind a reverse proxy or on a LAN), wss/https with a certificate.

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "discovery/server_hub.h"
#include "discovery/server_store.h"

namespace lorvane::discovery {

inline constexpr std::string_view kDefaultDiscoveryPort = "8765";

struct ServerOptions {
  std::string host;  // "" listens on every interface (IPv6 and IPv4)
  std::string port = std::string(kDefaultDiscoveryPort);  // "0": any free port (TCP and UDP alike)
  std::string tls_cert;                                   // PEM files; both or neither
  std::string tls_key;
  HubOptions hub;
  size_t max_message_bytes = 1 << 20;  // one WebSocket message
  size_t max_http_body = 64 << 10;
  size_t max_connections = 100'000;
  std::chrono::seconds http_timeout{30};     // to send a whole request, or finish a TLS handshake
  std::chrono::seconds ws_idle_timeout{60};  // a ping goes out after half of it without traffic
};

// Serves on one I/O thread that owns all protocol state; its threads end in Stop.
class DiscoveryServer {
 public:
  // Listens and starts serving. `store` must outlive the server. Errors read like
  // "listen tcp :8765: bind: Address already in use" or "failed to load TLS certificate: …".
  static Result<std::unique_ptr<DiscoveryServer>> Start(Store& store, ServerOptions options);
  virtual ~DiscoveryServer() = default;

  virtual unsigned short port() const = 0;
  virtual bool tls() const = 0;
  // A snapshot of the counters, taken on the I/O thread.
  virtual HubStats Stats() = 0;
  // Closes every session with status 1001, stops listening and joins the thread. Safe twice.
  virtual void Stop() = 0;
};

}  // namespace lorvane::discovery
