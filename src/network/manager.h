#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "network/discovery_client.h"
#include "p2p/client.h"
#include "state/db.h"
#include "state/offers.h"
#include "sync/engine.h"
#include "sync/scanner.h"
#include "sync/semaphore.h"
#include "sync/stats.h"
#include "util/task_group.h"

namespace lorvane::network {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Intervals, limits and seams of the peer manager; the defaults are the production values.
struct ManagerOptions {
  // Peers are always dialled on this port.
  std::string peer_port = "50051";
  // One deadline shared by all direct attempts of a race.
  milliseconds direct_timeout{std::chrono::seconds(5)};

  milliseconds keepalive_interval{std::chrono::seconds(30)};
  milliseconds incoming_cleanup_interval{std::chrono::seconds(10)};
  milliseconds incoming_expiry{std::chrono::seconds(20)};
  milliseconds address_cleanup_interval{std::chrono::seconds(60)};
  milliseconds address_expiry{std::chrono::seconds(300)};
  // Reconnection delays by the number of reconnections already scheduled; the last repeats.
  std::vector<milliseconds> reconnect_delays{std::chrono::seconds(1),  std::chrono::seconds(2),
                                             std::chrono::seconds(4),  std::chrono::seconds(8),
                                             std::chrono::seconds(16), std::chrono::seconds(30)};

  milliseconds sync_poll_interval{std::chrono::seconds(5)};
  milliseconds shared_folders_timeout{std::chrono::seconds(10)};
  int max_poll_failures = 3;
  milliseconds stale_offer_age{std::chrono::seconds(60)};
  milliseconds drift_check_interval{std::chrono::seconds(60)};
  milliseconds folder_sync_cooldown{std::chrono::seconds(15)};
  milliseconds trigger_debounce{std::chrono::milliseconds(500)};
  milliseconds unpair_timeout{std::chrono::seconds(5)};
  milliseconds notify_timeout{std::chrono::seconds(5)};

  p2p::DialOptions dial;
  sync::EngineOptions engine;
};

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
  std::string connection_type;  // "direct", "holepunch" or "relay"
};

// Owns every outgoing connection to paired peers: learns about peers from LAN and discovery
// updates, races their addresses, proves their identity by certificate, keeps the connections
// healthy and reconnects with back-off, and schedules the folder syncs that run over them. Also
// records the peers that call this node and lists the paired devices for the dashboard.
//
// Lock order: mu_ before address_mu_ and before incoming_mu_; reconnect_mu_, cooldown_mu_,
// folder_locks_mu_ and semaphores_mu_ are leaves. No lock is held across a network call, a scan
// or a sync, except a folder's own sync lock: syncs of one local folder run one at a time,
// whichever peer, trigger or engine starts them, so that two plans never act on the same files
// at once (two conflict resolutions of one file would otherwise overwrite each other's copy).
class Manager {
 public:
  // `db`, `stats`, `scanner` and `cfg` must outlive the manager. Starts the background loops.
  Manager(core::PeerID self_id, std::string self_name, state::DB& db, sync::StatsTracker& stats,
          sync::Scanner& scanner, const config::Config& cfg, ManagerOptions options = {});
  // Shuts down and waits for every task the manager started.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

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
  // Closes every connection and ends the background loops and pending reconnections. Does not
  // wait for syncs in flight; the destructor does.
  void Shutdown();

  // Syncs one local folder with every connected peer now (debounced).
  void TriggerSyncForFolder(const core::FolderID& folder_id);
  // An index the peer sent to this node's server, processed when this node dialled the peer.
  void HandleReceivedIndex(const core::PeerID& peer_id, const core::FolderID& folder_id,
                           sync::RemoteIndex files);
  // Offers a newly shared folder to the peer at once, when it is connected.
  void NotifyPeerOfPendingShare(const core::PeerID& peer_id, const core::FolderID& folder_id);
  std::shared_ptr<sync::Semaphore> GetPeerSemaphore(const core::PeerID& peer_id, int limit);

  // Whether the connection table holds the peer.
  bool IsConnected(const core::PeerID& peer_id);

  // Hands over the discovery client once it runs; null takes it away. The client must stay
  // valid until it is taken away or the manager is shut down.
  void SetDiscoveryClient(DiscoveryClient* client);
  DiscoveryClient* discoveryClient();

 private:
  void raceAndConnect(core::Peer peer, std::stop_token stop);
  void finalizeConnection(std::shared_ptr<p2p::PeerClient> client, const std::string& type,
                          const std::string& address, const core::Peer& peer);
  void startRace(core::Peer peer);

  void checkConnectionHealth();
  void handleDisconnection(const core::PeerID& peer_id,
                           const std::shared_ptr<p2p::PeerClient>& only_if = nullptr);
  void scheduleReconnect(const core::PeerID& peer_id);
  void resetBackoff(const core::PeerID& peer_id);
  void updateAddressFreshness(const std::vector<std::string>& addresses);
  void cleanupStaleAddresses();
  void cleanupIncomingPeers();

  void periodicSyncLoop(const core::PeerID& peer_id, std::shared_ptr<p2p::PeerClient> client,
                        std::stop_token stop);
  void syncSharedFolders(sync::Engine& engine, const core::PeerID& peer_id);
  void doSyncForFolder(const core::FolderID& folder_id);
  std::unique_ptr<sync::Engine> newEngine(sync::IPeerClient& client, const core::PeerID& peer_id,
                                          const std::string& peer_name,
                                          std::shared_ptr<sync::Semaphore>& semaphore);
  // Runs `sync` while no other sync of the same local folder runs in this node.
  void withFolderLock(const core::FolderID& folder_id, const std::function<void()>& sync);
  int downloadLimit() const;
  std::string peerNameOf(const core::PeerID& peer_id);
  // The id under which the peer knows a local folder shared or linked with it; none when neither.
  std::optional<core::FolderID> remoteIdFor(const core::FolderID& folder_id,
                                            const core::PeerID& peer_id);
  // Records what a peer offers (see state::OfferStore::Record); a folder linked by it syncs at
  // once.
  state::OfferOutcome recordOffers(const core::PeerID& peer_id, const std::string& peer_name,
                                   const std::vector<p2p::OfferedFolder>& offered,
                                   std::optional<int64_t> drop_unlisted_since);

  const core::PeerID self_id_;
  const std::string self_name_;
  state::DB& db_;
  sync::StatsTracker& stats_;
  sync::Scanner& scanner_;
  const config::Config& cfg_;
  const ManagerOptions options_;

  std::shared_mutex mu_;
  std::map<core::PeerID, PeerConnection> peers_;    // guarded by mu_
  std::map<core::PeerID, core::Peer> known_peers_;  // guarded by mu_
  bool closed_ = false;  // set by Shutdown: no connection enters the table after; guarded by mu_
  DiscoveryClient* discovery_ = nullptr;  // guarded by mu_

  std::mutex cooldown_mu_;
  std::unordered_map<core::FolderID, Clock::time_point> sync_cooldowns_;  // guarded
  std::unordered_map<core::FolderID, bool> pending_syncs_;                // guarded
  // When each folder last completed an exchange a peer started; the poll loop counts it as a
  // sync with the peer. guarded by cooldown_mu_
  std::unordered_map<core::FolderID, Clock::time_point> passive_syncs_;

  std::mutex reconnect_mu_;
  std::unordered_map<core::PeerID, int> reconnect_backoff_;  // guarded by reconnect_mu_
  bool shutting_down_ = false;                               // guarded by reconnect_mu_

  std::mutex address_mu_;
  std::unordered_map<std::string, Clock::time_point> address_last_seen_;  // guarded

  std::shared_mutex incoming_mu_;
  std::unordered_map<core::PeerID, Clock::time_point> incoming_peers_;  // guarded

  std::mutex folder_locks_mu_;
  std::unordered_map<core::FolderID, std::shared_ptr<std::mutex>> folder_locks_;  // guarded

  std::mutex semaphores_mu_;
  std::unordered_map<core::PeerID, std::shared_ptr<sync::Semaphore>> semaphores_;  // guarded

  // Declared last: its tasks use everything above, so it is closed (joined) first.
  util::TaskGroup tasks_{"NET_MGR"};
};

// Builds the manager, already running its background loops.
std::unique_ptr<Manager> NewManager(core::PeerID self_id, std::string self_name, state::DB& db,
                                    sync::StatsTracker& stats, sync::Scanner& scanner,
                                    const config::Config& cfg, ManagerOptions options = {});

// Dialling order of a peer's addresses: loopback, then private ranges, other IPv4, link-local,
// IPv6, and last whatever is not an IP address.
int AddressPriority(const std::string& address);
// Sorts by AddressPriority; lists of fewer than two addresses stay as they are.
void SortAddressesByPriority(std::vector<std::string>& addresses);
// A list as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);
// A duration in its short form: "1s", "500ms", "1.5s".
std::string FormatDuration(milliseconds d);

}  // namespace lorvane::network
