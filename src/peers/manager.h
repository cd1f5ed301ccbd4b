#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/types.h"
#include "indexing/scanner.h"
#include "peers/addresses.h"
#include "peers/connections.h"
#include "peers/discovery_client.h"
#include "peers/options.h"
#include "peers/scheduler.h"
#include "state/db.h"
#include "sync/stats.h"

namespace lorvane::peers {

// The peer layer as the node uses it: the connection side (Connections) and the sync scheduler
// (Scheduler), wired to each other through PeerLinks and ConnectionObserver. Every call goes to
// the side that owns it.
class Manager {
 public:
  // `db`, `stats`, `scanner` and `cfg` must outlive the manager. Starts the background loops.
  Manager(core::PeerID self_id, std::string self_name, state::DB& db, sync::StatsTracker& stats,
          indexing::Scanner& scanner, const config::Config& cfg, ManagerOptions options = {});
  // Shuts down and waits for every task both sides started.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Closes every connection and ends the background loops and pending reconnections. Does not
  // wait for syncs in flight; the destructor does.
  void Shutdown();

  // The connection side.
  void HandlePeerUpdate(const core::Peer& update) { connections_.HandlePeerUpdate(update); }
  void HandleConnectionRequest(const ConnectionRequest& request) {
    connections_.HandleConnectionRequest(request);
  }
  void MarkPeerActive(const core::PeerID& peer_id, const std::string& peer_name,
                      const std::string& remote_host) {
    connections_.MarkPeerActive(peer_id, peer_name, remote_host);
  }
  void KeepAlivePeer(const core::PeerID& peer_id) { connections_.KeepAlivePeer(peer_id); }
  void ClearPeerActive(const core::PeerID& peer_id) { connections_.ClearPeerActive(peer_id); }
  std::vector<core::Peer> GetPeers() { return connections_.GetPeers(); }
  Status UnpairPeer(const core::PeerID& peer_id) { return connections_.UnpairPeer(peer_id); }
  void RemovePeer(const core::PeerID& peer_id) { connections_.RemovePeer(peer_id); }
  void NotifyPeerOfPendingShare(const core::PeerID& peer_id, const core::FolderID& folder_id) {
    connections_.NotifyPeerOfPendingShare(peer_id, folder_id);
  }
  bool IsConnected(const core::PeerID& peer_id) { return connections_.IsConnected(peer_id); }
  void SetDiscoveryClient(DiscoveryClient* client) { connections_.SetDiscoveryClient(client); }
  DiscoveryClient* discoveryClient() { return connections_.discoveryClient(); }
  NATInfo GetNATInfo() { return connections_.GetNATInfo(); }
  void SetNATInfo(std::string public_addr, NATType type) {
    connections_.SetNATInfo(std::move(public_addr), type);
  }

  // The sync scheduler.
  void TriggerSyncForFolder(const core::FolderID& folder_id) {
    scheduler_.TriggerSyncForFolder(folder_id);
  }
  void HandleReceivedIndex(const core::PeerID& peer_id, const core::FolderID& folder_id,
                           sync::RemoteIndex files) {
    scheduler_.HandleReceivedIndex(peer_id, folder_id, std::move(files));
  }
  std::shared_ptr<sync::Semaphore> GetPeerSemaphore(const core::PeerID& peer_id, int limit) {
    return scheduler_.GetPeerSemaphore(peer_id, limit);
  }

 private:
  // The connection side tells the scheduler about connections, and the scheduler asks it for
  // them: each holds a reference to the other, bound before either is used.
  Connections connections_;
  Scheduler scheduler_;
};

// Builds the manager, already running its background loops.
std::unique_ptr<Manager> NewManager(core::PeerID self_id, std::string self_name, state::DB& db,
                                    sync::StatsTracker& stats, indexing::Scanner& scanner,
                                    const config::Config& cfg, ManagerOptions options = {});

}  // namespace lorvane::peers
