#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/types.h"
#include "p2p/client.h"
#include "peers/discovery_client.h"
#include "peers/links.h"
#include "peers/nat.h"
#include "peers/options.h"
#include "state/db.h"
#include "sync/stats.h"
#include "util/task_group.h"

namespace lorvane::peers {

// A request, relayed by the discovery server, that this node connect to the requester.
struct ConnectionRequest {
  core::PeerID requester_id;
  std::string requester_name;
  std::vector<std::string> addresses;
  std::string public_addr;
};

// One outgoing connection. Dropping the last reference to the client closes the connection;
// engines that still run on it keep their own reference until they finish.
struct PeerConnection {
  std::shared_ptr<p2p::PeerClient> client;
  core::Peer info;  // the description the race used
  core::Time connected_at{};
  core::Time last_ping{};
  core::ConnectionType connection_type = core::ConnectionType::kNone;
};

// The connection side of the peer layer: learns about peers from LAN and discovery updates,
// races their addresses, proves their identity by certificate, records what they offer at the
// handshake, keeps the connections healthy and reconnects with back-off, keeps addresses fresh,
// records the peers that call this node and lists the paired devices for the dashboard. Tells
// its observer when a connection enters or leaves the table.
//
// Lock order: mu_ before address_mu_ and before incoming_mu_; reconnect_mu_ and nat_mu_ are leaves.
// No lock is held across a network call, a database call, a log line or a call into the observer.
class Connections final : public PeerLinks {
 public:
  // `db`, `stats`, `cfg` and `observer` must outlive the connections. Starts the health, incoming
  // and address loops.
  Connections(core::PeerID self_id, std::string self_name, state::DB& db, sync::StatsTracker& stats,
              const config::Config& cfg, const ManagerOptions& options,
              ConnectionObserver& observer);
  // Shuts down and waits for every task it started.
  ~Connections() override;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A description of a peer from the discovery server or the LAN announcement.
  void HandlePeerUpdate(const core::Peer& update);
  void HandleConnectionRequest(const ConnectionRequest& request);

  // Calling peers, bound to the peer server's callbacks.
  void MarkPeerActive(const core::PeerID& peer_id, const std::string& peer_name,
                      const std::string& remote_host);
  void KeepAlivePeer(const core::PeerID& peer_id);
  void ClearPeerActive(const core::PeerID& peer_id);
  // The paired devices with their state, folders and addresses.
  std::vector<core::Peer> GetPeers();

  // Tells a connected peer that this node unpairs it; "peer not connected" otherwise.
  Status UnpairPeer(const core::PeerID& peer_id);
  // Forgets a peer: its connection, its description and its incoming record.
  void RemovePeer(const core::PeerID& peer_id);
  // Offers a newly shared folder to the peer at once, when it is connected.
  void NotifyPeerOfPendingShare(const core::PeerID& peer_id, const core::FolderID& folder_id);
  // Closes every connection and ends the loops and pending reconnections; a connection whose
  // handshake ends later is dropped. Does not wait; Close does.
  void Shutdown();
  // Shuts down and waits for every task.
  void Close();

  // Whether the connection table holds the peer.
  bool IsConnected(const core::PeerID& peer_id);

  // Hands over the discovery client once it runs; null takes it away. The client must stay
  // valid until it is taken away or the connections are shut down.
  void SetDiscoveryClient(DiscoveryClient* client);
  DiscoveryClient* discoveryClient();

  // This node's public address and NAT type as address discovery last found them; "" and
  // "Unknown" until then. The API and the discovery publisher read them while discovery writes.
  NATInfo GetNATInfo();
  void SetNATInfo(std::string public_addr, NATType type);

  // PeerLinks
  std::optional<ConnectedPeer> Connection(const core::PeerID& peer_id) override;
  std::vector<ConnectedPeer> AllConnections() override;
  bool IsCalling(const core::PeerID& peer_id) override;
  void ReportBroken(const core::PeerID& peer_id,
                    const std::shared_ptr<p2p::PeerClient>& client) override;

 private:
  void raceAndConnect(core::Peer peer, std::stop_token stop);
  void finalizeConnection(std::shared_ptr<p2p::PeerClient> client, core::ConnectionType type,
                          const std::string& address, const core::Peer& peer);
  void startRace(core::Peer peer);

  void checkConnectionHealth();
  // Drops the peer's connection (only `only_if` when given) and schedules a reconnection.
  void handleDisconnection(const core::PeerID& peer_id,
                           const std::shared_ptr<p2p::PeerClient>& only_if = nullptr);
  void scheduleReconnect(const core::PeerID& peer_id);
  void resetBackoff(const core::PeerID& peer_id);
  void updateAddressFreshness(const std::vector<std::string>& addresses);
  void cleanupStaleAddresses();
  void cleanupIncomingPeers();

  const core::PeerID self_id_;
  const std::string self_name_;
  state::DB& db_;
  sync::StatsTracker& stats_;
  const config::Config& cfg_;
  const ManagerOptions options_;
  ConnectionObserver& observer_;

  std::shared_mutex mu_;
  std::map<core::PeerID, PeerConnection> peers_;    // guarded by mu_
  std::map<core::PeerID, core::Peer> known_peers_;  // guarded by mu_
  bool closed_ = false;  // set by Shutdown: no connection enters the table after; guarded by mu_
  DiscoveryClient* discovery_ = nullptr;  // guarded by mu_

  std::shared_mutex nat_mu_;
  std::string public_addr_;               // guarded by nat_mu_
  NATType nat_type_ = NATType::kUnknown;  // guarded by nat_mu_

  std::mutex reconnect_mu_;
  std::unordered_map<core::PeerID, int> reconnect_backoff_;  // guarded by reconnect_mu_
  bool shutting_down_ = false;                               // guarded by reconnect_mu_

  std::mutex address_mu_;
  std::unordered_map<std::string, Clock::time_point> address_last_seen_;  // guarded

  std::shared_mutex incoming_mu_;
  std::unordered_map<core::PeerID, Clock::time_point> incoming_peers_;  // guarded

  // Declared last: its tasks use everything above, so it is closed (joined) first.
  util::TaskGroup tasks_{"NET_MGR"};
};

}  // namespace lorvane::peers
