#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "crypto/keys.h"
#include "discovery/client_messages.h"
#include "discovery/client_transport.h"
#include "peers/discovery_client.h"
#include "util/task_group.h"

namespace lorvane::discovery {

using std::chrono::milliseconds;

// Waits and limits of the client; the defaults are the production values.
struct ClientOptions {
  // Waits before each reconnection pass, by try; the last one repeats.
  std::vector<milliseconds> reconnect_delays{std::chrono::seconds(1),  std::chrono::seconds(2),
                                             std::chrono::seconds(4),  std::chrono::seconds(8),
                                             std::chrono::seconds(16), std::chrono::seconds(30)};
  // WebSocket heartbeat and UDP datagram period.
  milliseconds heartbeat_interval{std::chrono::seconds(10)};
  milliseconds handshake_timeout{std::chrono::seconds(45)};
  // How long Close waits for the server to answer the close frame.
  milliseconds close_wait{std::chrono::seconds(1)};
  TlsOptions tls;
  // Unix seconds for the signed login; the system clock when empty.
  std::function<int64_t()> now;
};

// The node's connection to a discovery server: logs in with the device key, registers the node,
// keeps the registration alive with WebSocket and UDP heartbeats, reconnects with back-off over
// the server list, and turns every server message into an event on a bounded queue. Producers
// never block: a full queue drops the event with a "channel full" warning.
//
// Thread-safety: every operation may be called from any thread. The queues are read by the
// node's consumer tasks. The destructor closes the client and joins its tasks.
class Client final : public peers::DiscoveryClient {
 public:
  Client(std::string server_url, std::vector<std::string> fallback_urls, RegisterPayload self,
         std::optional<crypto::Keypair> keypair, ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One pass over the server list; "all discovery servers failed: ..." when none answered.
  Status Connect() { return connectWithRetry(1); }
  Status connectWithRetry(int attempt);
  // Starts the read loop (which reconnects when the connection drops, or is missing because
  // Connect failed) and the heartbeat loop. Call once.
  void Run();
  // Orderly shutdown: close frame 1000, a short wait, then the socket. Safe to call twice.
  void Close();

  bool IsConnected() override;
  peers::DiscoverySelfInfo GetSelfInfo() override;
  RegisterPayload Registration();
  std::string ActiveURL();
  // Replace parts of the registration; each sends `register` again while authenticated.
  void UpdateAddresses(std::vector<std::string> addresses);
  void SetPublicAddress(std::string address);
  void SetPairedDevices(std::vector<std::string> device_ids);

  Status RequestRelay(const core::PeerID& target, const std::string& session_id) override;
  Status AcceptRelay(const std::string& session_id);
  Status RejectRelay(const std::string& session_id);
  Status SendRelayData(const std::string& session_id, const std::string& data) override;
  Status CloseRelay(const std::string& session_id) override;
  Status RequestConnection(const core::PeerID& target, const std::string& request_id) override;
  Status RespondToConnectionRequest(const std::string& request_id, const std::string& requester_id,
                                    bool accepted, const std::string& error);
  Result<peers::RelayConnected> WaitForRelayConnected(const std::string& session_id,
                                                      milliseconds timeout) override;
  // Tells the server over the WebSocket that this node unpairs `target`.
  Status NotifyUnpair(const core::PeerID& target);

  core::BoundedQueue<PeerUpdatePayload> PeerEvents{10};
  core::BoundedQueue<PairingEvent> PairingEvents{10};
  core::BoundedQueue<RelayDataPayload> RelayEvents{100};
  core::BoundedQueue<RelayConnectedPayload> RelayConnectedEvents{10};
  core::BoundedQueue<RelayClosePayload> RelayClosedEvents{10};
  core::BoundedQueue<RelayErrorPayload> RelayErrorEvents{10};
  core::BoundedQueue<ConnectionRequestPayload> ConnectionRequestEvents{10};
  core::BoundedQueue<ConnectionResponsePayload> ConnectionResponseEvents{10};
  core::BoundedQueue<UnpairEventPayload> UnpairEvents{10};

 private:
  enum class Need { kConnection, kAuthenticated };
  Status send(Need need, const std::string& type, const Json& payload);
  void readLoop(std::stop_token stop);
  // Drops the connection and reconnects with back-off; false when the client was closed.
  bool reconnect(std::stop_token stop);
  void dispatch(const std::string& text);
  void answerChallenge(const nlohmann::json& payload);
  void authenticated(const nlohmann::json& payload);
  void sendRegister();
  void udpHeartbeat(std::stop_token stop, uint64_t session);
  template <typename T>
  void queue(core::BoundedQueue<T>& q, T item, const char* name);
  // Wakes WaitForRelayConnected after a push to the relay connected or error queue.
  void relayEventArrived();
  int64_t unixNow() const;

  const std::string server_url_;
  const std::vector<std::string> fallback_urls_;
  const std::optional<crypto::Keypair> keypair_;
  const ClientOptions options_;

  std::mutex mu_;
  std::shared_ptr<WsConnection> conn_;  // guarded by mu_
  std::string active_url_;              // guarded by mu_
  std::string udp_token_;               // guarded by mu_
  RegisterPayload self_;                // guarded by mu_
  bool is_running_ = false;             // guarded by mu_
  bool is_authenticated_ = false;       // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  // Raised by every authentication, so a UDP task of an older session ends.
  uint64_t session_ = 0;  // guarded by mu_

  std::mutex relay_mu_;
  std::condition_variable_any relay_cv_;
  uint64_t relay_events_ = 0;  // guarded by relay_mu_

  // Close asks its tasks to stop, which ends back-off waits and heartbeat loops. Declared last:
  // its tasks use everything above, so it is joined first.
  util::TaskGroup tasks_{"DISCOVERY"};
};

// A duration as "1s", "500ms", "1.5s".
std::string FormatDelay(milliseconds d);

}  // namespace lorvane::discovery
