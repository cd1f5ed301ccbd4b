#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "config/config.h"
#include "core/types.h"
#include "indexing/scanner.h"
#include "p2p/client.h"
#include "peers/links.h"
#include "peers/options.h"
#include "state/db.h"
#include "sync/engine.h"
#include "sync/semaphore.h"
#include "sync/stats.h"
#include "util/debouncer.h"
#include "util/task_group.h"

namespace lorvane::peers {

// The sync scheduler of the peer layer: one poll loop per connected peer (offers, folder syncs,
// drift repair), local triggers with their debounce and cooldowns, indexes pushed by a peer,
// one sync at a time per local folder, and the per-peer download limit. Reaches the peers only
// through the connections it is handed or asks `links` for.
//
// Lock order: a folder's sync lock before cooldown_mu_; loops_mu_, folder_locks_mu_ and
// semaphores_mu_ are leaves. No lock is held across a network call, a scan or a sync, except a
// folder's own sync lock: syncs of one local folder run one at a time, whichever peer, trigger
// or engine starts them, so that two plans never act on the same files at once (two conflict
// resolutions of one file would otherwise overwrite each other's copy).
class Scheduler final : public ConnectionObserver {
 public:
  // `db`, `stats`, `scanner`, `cfg` and `links` must outlive the scheduler.
  Scheduler(core::PeerID self_id, state::DB& db, sync::StatsTracker& stats,
            indexing::Scanner& scanner, const config::Config& cfg, const ManagerOptions& options,
            PeerLinks& links);
  // Shuts down and waits for every task it started.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Syncs one local folder with every connected peer now (debounced).
  void TriggerSyncForFolder(const core::FolderID& folder_id);
  // An index the peer sent to this node's server, processed when this node dialled the peer.
  void HandleReceivedIndex(const core::PeerID& peer_id, const core::FolderID& folder_id,
                           sync::RemoteIndex files);
  std::shared_ptr<sync::Semaphore> GetPeerSemaphore(const core::PeerID& peer_id, int limit);

  // Ends the poll loops and drops later work. Does not wait for syncs in flight; Close does.
  void Shutdown();
  void Close();

  // ConnectionObserver: a connection starts its poll loop; a lost one ends it.
  void OnPeerConnected(const ConnectedPeer& peer) override;
  void OnPeerDisconnected(const core::PeerID& peer_id,
                          const std::shared_ptr<p2p::PeerClient>& client) override;

 private:
  void periodicSyncLoop(const ConnectedPeer& peer, std::stop_token stop);
  void checkDrift(const core::PeerID& peer_id, const std::vector<p2p::OfferedFolder>& offered);
  void syncSharedFolders(sync::Engine& engine, const core::PeerID& peer_id);
  void doSyncForFolder(const core::FolderID& folder_id);
  std::unique_ptr<sync::Engine> newEngine(sync::IPeerClient& client, const core::PeerID& peer_id,
                                          const std::string& peer_name,
                                          std::shared_ptr<sync::Semaphore>& semaphore);
  // Runs `sync` while no other sync of the same local folder runs in this node.
  void withFolderLock(const core::FolderID& folder_id, const std::function<void()>& sync);
  // Whether the folder's index has been checked against the disk since the node started: until
  // its first scan ends a folder is not synced (that scan's end syncs it).
  bool scanned(const core::Folder& folder);
  int downloadLimit() const;
  std::string peerNameOf(const core::PeerID& peer_id);
  // The id under which the peer knows a local folder shared or linked with it; none when neither.
  std::optional<core::FolderID> remoteIdFor(const core::FolderID& folder_id,
                                            const core::PeerID& peer_id);

  const core::PeerID self_id_;
  state::DB& db_;
  sync::StatsTracker& stats_;
  indexing::Scanner& scanner_;
  const config::Config& cfg_;
  const ManagerOptions options_;
  PeerLinks& links_;
  std::atomic<bool> stopping_ = false;  // set by Shutdown

  // The poll loop of each connection, stopped when the connection leaves the table.
  struct Loop {
    std::shared_ptr<p2p::PeerClient> client;
    std::stop_source stop;
  };
  std::mutex loops_mu_;
  std::unordered_map<core::PeerID, Loop> loops_;  // guarded by loops_mu_

  std::mutex cooldown_mu_;
  // When each folder's last sync started, and whether a trigger inside trigger_debounce left
  // one due at its end. guarded by cooldown_mu_
  util::Debouncer<core::FolderID> folder_syncs_{options_.trigger_debounce,
                                                util::DebounceMode::kThrottle};
  // When each folder last completed an exchange a peer started; the poll loop counts it as a
  // sync with the peer. guarded by cooldown_mu_
  std::unordered_map<core::FolderID, Clock::time_point> passive_syncs_;

  std::mutex folder_locks_mu_;
  std::unordered_map<core::FolderID, std::shared_ptr<std::mutex>> folder_locks_;  // guarded

  std::mutex semaphores_mu_;
  std::unordered_map<core::PeerID, std::shared_ptr<sync::Semaphore>> semaphores_;  // guarded

  // Declared last: its tasks use everything above, so it is closed (joined) first.
  util::TaskGroup tasks_{"NET_MGR"};
};

}  // namespace lorvane::peers
