#pragma once

// The discovery server's protocol: authentication, presence, peer updates, pairing PINs,
// unpairing, relay sessions and connection requests. Transport-free: the server's transport
// hands it connections, frames, datagrams and HTTP requests. Not thread-safe: every call runs
// on the server's one I/O thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery/server_store.h"

namespace lorvane::discovery {

// One client WebSocket as the hub sees it. Calls come from the I/O thread only.
class Conn {
 public:
  virtual ~Conn() = default;
  // Queues one text frame; does nothing once the connection is closing.
  virtual void Send(std::string text) = 0;
  // Sends a close frame with `code` and ends the connection; the hub hears OnClose later.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
  // Bytes queued for writing and not yet written.
  virtual size_t QueuedBytes() const = 0;
  // Stops reading frames until Resume; with `for_time`, resumes by itself after it.
  virtual void Pause(std::chrono::milliseconds for_time = std::chrono::milliseconds::zero()) = 0;
  virtual void Resume() = 0;
  virtual const std::string& RemoteIp() const = 0;
};

// Limits and intervals; the defaults are the production values.
struct HubOptions {
  std::chrono::milliseconds heartbeat_period{10'000};  // a session silent for 3 periods ends
  std::chrono::seconds max_clock_skew{300};            // of an auth_response or unpair time
  std::chrono::seconds pin_life{300};
  int max_open_pins_per_device = 5;
  int pair_attempts_per_address = 10;  // per attempt window
  int pair_attempts_per_pin = 5;       // per PIN life
  int pin_requests_per_address = 30;   // per attempt window
  std::chrono::seconds attempt_window{60};
  int connection_requests_per_node = 30;  // per minute
  size_t relay_sessions_per_node = 16;
  size_t relay_sessions_total = 10'000;
  int64_t relay_bytes_per_second = 128 << 20;  // per session, payload text bytes
  size_t write_high_water = 1 << 20;   // a relay sender pauses while its reader has this queued
  size_t write_hard_limit = 16 << 20;  // a reader with this much queued is disconnected
  size_t max_paired_devices = 1024;    // entries of pairedDevices kept
  std::string instance = "local";      // this server's name among instances sharing a store
  std::function<int64_t()> unix_now;   // wall clock in seconds; the system clock when empty
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Counters for /metrics.
struct HubStats {
  size_t connections = 0;
  size_t authenticated = 0;
  size_t registered = 0;
  size_t relay_sessions = 0;
  uint64_t relay_bytes = 0;
  uint64_t messages_in = 0;
  uint64_t messages_dropped = 0;
  uint64_t auth_failures = 0;
  uint64_t pins_issued = 0;
  uint64_t pairings = 0;
  uint64_t udp_heartbeats = 0;
};

class Hub {
 public:
  // `store` must outlive the hub.
  Hub(Store& store, HubOptions options);
  ~Hub();

  void OnOpen(const std::shared_ptr<Conn>& conn);
  void OnMessage(Conn* conn, std::string_view text);
  void OnClose(Conn* conn);
  // A connection's write queue fell below the high-water mark again.
  void OnDrained(Conn* conn);
  void OnDatagram(std::string_view datagram);
  // A message another instance published for this one.
  void OnRemote(std::string_view message);
  // Ends sessions silent for three heartbeat periods; call about every quarter period.
  void Sweep();
  // Closes every session with 1001 (the server is going away).
  void CloseAll();

  HttpAnswer HandleHttp(std::string_view method, std::string_view path, std::string_view body,
                        const std::string& remote_ip);
  HubStats Stats() const;
  std::string MetricsText() const;

 private:
  struct Session;
  struct Relay;

  int64_t unixNow() const;
  std::chrono::milliseconds presenceTtl() const;
  void sendTo(Session& s, std::string_view type, const nlohmann::ordered_json& payload);
  void sendText(Session& s, std::string text);
  void fail(Session& s, std::string_view type, std::string_view error);
  void handleAuth(Session& s, const nlohmann::json& payload);
  void handleRegister(Session& s, const nlohmann::json& payload);
  void handleUnpair(Session& s, const nlohmann::json& payload);
  void handleRelayRequest(Session& s, const nlohmann::json& payload);
  void handleRelayData(Session& s, const nlohmann::json& payload);
  // The relay session `id` when `s` is a local end of it (`me` its end), else null after
  // answering relay_error.
  Relay* ownRelay(Session& s, const std::string& id, int& me);
  // Forwards relay data; `plain` when the id and data need no escaping (see ReadRelayFrame).
  void relayData(Session& s, std::string_view session_id, std::string_view bytes, bool plain);
  void handleRelayEnd(Session& s, const nlohmann::json& payload, bool rejected);
  void handleConnectionRequest(Session& s, const nlohmann::json& payload);
  void handleConnectionResponse(Session& s, const nlohmann::json& payload);
  void touch(Session& s);

  // Presence of devices that `s` and they both declare as paired and that are online.
  std::vector<PresenceRecord> visiblePeers(const PresenceRecord& self);
  std::optional<PresenceRecord> visiblePeer(const Session& s, std::string_view id);
  void notifyPeers(const PresenceRecord& self, const std::vector<std::string>& ids,
                   std::string_view status);
  // Sends an envelope to a device wherever its session is; false when it is nowhere.
  bool deliver(std::string_view device, std::string_view instance, const std::string& text);
  void deliverRemote(std::string_view instance, const std::string& op_json);
  void endSession(Session& s);
  void endRelay(const std::string& id, const std::string& closer_device, bool tell_remote,
                std::string_view reason);
  void startRelayRemote(const std::string& id, const std::string& local, const std::string& remote,
                        const std::string& remote_name, const std::string& remote_instance);
  void resumeWaiters(Session& s);
  Session* localSession(std::string_view device);

  HttpAnswer pinRegister(std::string_view body, const std::string& ip);
  HttpAnswer pinPair(std::string_view body, const std::string& ip);
  HttpAnswer unpairHttp(std::string_view body);

  Store& store_;
  const HubOptions options_;
  uint64_t next_session_ = 1;
  std::unordered_map<Conn*, std::unique_ptr<Session>> sessions_;
  std::unordered_map<std::string, Session*> by_device_;  // authenticated sessions
  std::unordered_map<std::string, Session*> by_udp_token_;
  std::map<std::string, std::unique_ptr<Relay>> relays_;
  HubStats stats_;
};

}  // namespace lorvane::discovery
