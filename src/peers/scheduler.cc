// The scheduler's life and the poll loop of each connection, local triggers, indexes pushed by a
// peer, folder locks and the per-peer download limit.

#include "peers/scheduler.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config/guard.h"
#include "logger/logger.h"
#include "state/folders.h"

namespace lorvane::peers {
namespace {

// The node's engines share what they learn about quiet plans and about the peers' copies.
ManagerOptions withSharedPlans(ManagerOptions options) {
  // newEngine copies options_.engine for each engine, and the copies carry the same two pointers.
  // Objects the caller supplied are kept.
  if (!options.engine.quiet_plans)
    options.engine.quiet_plans = std::make_shared<sync::QuietPlans>();
  if (!options.engine.peer_views) options.engine.peer_views = std::make_shared<sync::PeerViews>();
  return options;
}

}  // namespace

Scheduler::Scheduler(core::PeerID self_id, state::DB& db, sync::StatsTracker& stats,
                     indexing::Scanner& scanner, const config::Config& cfg,
                     const ManagerOptions& options, PeerLinks& links)
    : self_id_(std::move(self_id)),
      db_(db),
      stats_(stats),
      scanner_(scanner),
      cfg_(cfg),
      options_(withSharedPlans(options)),
      links_(links) {}

Scheduler::~Scheduler() { Close(); }

// stopping_ is set before the stop request, so that a poll loop woken by it sees the flag and does
// not log its peer as disconnected.
void Scheduler::Shutdown() {
  stopping_ = true;
  tasks_.RequestStop();
}

// Tasks capture this and use the members, so they must end before the scheduler is destroyed.
void Scheduler::Close() {
  Shutdown();
  tasks_.Close();
}

void Scheduler::OnPeerConnected(const ConnectedPeer& peer) {
  // A connection that has left the table again before this call gets no loop.
  if (auto current = links_.Connection(peer.id); !current || current->client != peer.client) return;
  std::stop_source loop_stop;
  {
    std::lock_guard lock(loops_mu_);
    Loop& loop = loops_[peer.id];
    // An older connection's loop ends with its connection.
    loop.stop.request_stop();
    loop = Loop{peer.client, loop_stop};
  }
  tasks_.Run([this, peer, loop_stop](std::stop_token stop) mutable {
    // Two sources can end the loop: the task's token when the scheduler stops, and loop_stop when
    // the connection goes. The callback joins them, and runs at once if the stop came before it
    // was registered.
    std::stop_callback forward(stop, [&loop_stop] { loop_stop.request_stop(); });
    periodicSyncLoop(peer, loop_stop.get_token());
    std::lock_guard lock(loops_mu_);
    // A loop that ended by itself, say after too many failed polls, removes its entry; comparing
    // clients spares the entry of a newer connection.
    if (auto it = loops_.find(peer.id); it != loops_.end() && it->second.client == peer.client) {
      loops_.erase(it);
    }
  });
}

void Scheduler::OnPeerDisconnected(const core::PeerID& peer_id,
                                   const std::shared_ptr<p2p::PeerClient>& client) {
  std::lock_guard lock(loops_mu_);
  // A late report about an older connection must not stop the loop of the one that replaced it.
  if (auto it = loops_.find(peer_id); it != loops_.end() && it->second.client == client) {
    it->second.stop.request_stop();
    loops_.erase(it);
  }
}

// Syncs of one folder with several peers take turns, while other folders proceed. The callback
// must not call this again for the same folder: the mutex is not recursive.
void Scheduler::withFolderLock(const core::FolderID& folder_id, const std::function<void()>& sync) {
  std::shared_ptr<std::mutex> lock;
  {
    // Held just for the lookup; kept through the sync, it would make every folder wait for one.
    std::lock_guard guard(folder_locks_mu_);
    auto& slot = folder_locks_[folder_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::lock_guard held(*lock);
  sync();
}

int Scheduler::downloadLimit() const {
  int64_t limit;
  {
    // The settings endpoint changes the limit while syncs run.
    std::shared_lock lock(config::ConfigMutex());
    limit = cfg_.max_concurrent_downloads;
  }
  // A setting of 0 or -3 gives 1, and 4 stays 4.
  return limit < 1 ? 1 : static_cast<int>(limit);
}

// A peer's engines share a semaphore while the limit stays the same. On a change from 4 to 2 the
// entry is replaced: engines built earlier keep the semaphore of 4, new ones get that of 2.
std::shared_ptr<sync::Semaphore> Scheduler::GetPeerSemaphore(const core::PeerID& peer_id,
                                                             int limit) {
  std::shared_ptr<sync::Semaphore> created;
  int previous = 0;
  {
    std::lock_guard lock(semaphores_mu_);
    auto& slot = semaphores_[peer_id];
    if (slot && slot->capacity() == limit) return slot;
    if (slot) previous = slot->capacity();
    slot = created = std::make_shared<sync::Semaphore>(limit);
  }
  if (previous != 0) {
    logger::Info("NET_MGR", "Updating download concurrency limit for %s: %d -> %d", peer_id,
                 previous, limit);
  }
  return created;
}

// The engine gets the semaphore by dereference, so the caller must hold the shared_ptr as long as
// the engine; callers declare it first, so that it is destroyed last.
std::unique_ptr<sync::Engine> Scheduler::newEngine(sync::IPeerClient& client,
                                                   const core::PeerID& peer_id,
                                                   const std::string& peer_name,
                                                   std::shared_ptr<sync::Semaphore>& semaphore) {
  semaphore = GetPeerSemaphore(peer_id, downloadLimit());
  sync::EngineOptions options = options_.engine;
  // A peer that holds its own connection to this node plans with the indexes this node sends
  // it, and so fetches what it lacks by itself.
  options.peer_pulls = [this, peer_id] { return links_.IsCalling(peer_id); };
  return std::make_unique<sync::Engine>(db_, client, stats_, peer_id, peer_name, *semaphore,
                                        std::move(options));
}

void Scheduler::TriggerSyncForFolder(const core::FolderID& folder_id) {
  util::Touched touched;
  Clock::duration wait;
  {
    std::lock_guard lock(cooldown_mu_);
    touched = folder_syncs_.Touch(folder_id);
    wait = folder_syncs_.Remaining(folder_id);
  }
  // If three triggers are answered kFireNow, kFireLater and kDue, the first syncs from the
  // caller's thread, the second after the wait, and the third adds nothing.
  switch (touched) {
    case util::Touched::kFireNow:
      doSyncForFolder(folder_id);
      return;
    case util::Touched::kFireLater:
      tasks_.Run([this, folder_id, wait](std::stop_token stop) {
        // Rounded up so as not to wake early: 1.2 ms left becomes 2 ms, where a plain cast would
        // give 1. A stop during the sleep drops the sync.
        if (util::SleepFor(stop, std::chrono::ceil<milliseconds>(wait))) {
          doSyncForFolder(folder_id);
        }
      });
      return;
    case util::Touched::kDue:  // the sync already due covers this trigger
      return;
  }
}

void Scheduler::doSyncForFolder(const core::FolderID& folder_id) {
  {
    std::lock_guard lock(cooldown_mu_);
    folder_syncs_.Fired(folder_id);
  }
  const std::vector<ConnectedPeer> connections = links_.AllConnections();
  if (connections.empty()) return;
  auto folder = db_.GetFolder(folder_id);
  if (!folder || !scanned(*folder)) return;
  logger::Info("SYNC", "Syncing folder '%s' with %d peers", folder->label, connections.size());

  for (const ConnectedPeer& conn : connections) {
    const core::PeerID& peer_id = conn.id;
    logger::Debug("SYNC", "Checking if we should sync folder %s with peer %s", folder_id, peer_id);
    auto remote_id = remoteIdFor(folder_id, peer_id);
    if (!remote_id) continue;
    logger::Debug("SYNC", "Starting sync for folder %s (Local) -> %s (Remote) with peer %s",
                  folder_id, *remote_id, peer_id);
    tasks_.Run([this, peer_id, client = conn.client, name = conn.name, remote = *remote_id,
                folder = *folder] {
      std::shared_ptr<sync::Semaphore> semaphore;
      auto engine = newEngine(*client, peer_id, name, semaphore);
      withFolderLock(folder.id, [&] { engine->StartSync(remote, folder); });
    });
  }
}

void Scheduler::HandleReceivedIndex(const core::PeerID& peer_id, const core::FolderID& folder_id,
                                    sync::RemoteIndex files) {
  logger::Info("SYNC_SRV", "Processing received index from peer %s for folder %s (%d files)",
               peer_id, folder_id, files.size());
  const std::string name = peerNameOf(peer_id);
  std::optional<ConnectedPeer> connected = links_.Connection(peer_id);
  std::shared_ptr<p2p::PeerClient> client = connected ? connected->client : nullptr;
  if (!client) {
    logger::Debug("SYNC_SRV", "No outgoing connection to %s, skipping (remote will sync)", name);
    return;
  }
  auto folder = db_.GetFolder(folder_id);
  if (!folder) {
    logger::Error("SYNC_SRV", "Failed to get folder %s: %s", folder_id, folder.error().message());
    return;
  }
  // The sync that follows the folder's first scan exchanges indexes with this peer anyway.
  if (!scanned(*folder)) return;
  std::shared_ptr<sync::Semaphore> semaphore;
  auto engine = newEngine(*client, peer_id, name, semaphore);
  // Numbered before it waits for the folder: a sync that runs meanwhile gets a newer index.
  const uint64_t arrival = engine->IndexArrived(folder->id);
  withFolderLock(folder->id, [&] {
    if (auto processed = engine->ProcessRemoteIndex(std::move(files), *folder, arrival);
        !processed) {
      logger::Error("SYNC_SRV", "Engine process failed: %s", processed.error().message());
      return;
    }
    std::lock_guard lock(cooldown_mu_);
    passive_syncs_[folder->id] = Clock::now();
  });
  logger::Info("SYNC_SRV", "Completed processing index from %s", name);
}

bool Scheduler::scanned(const core::Folder& folder) {
  if (scanner_.HasScanned(folder.id)) return true;
  logger::Debug("SYNC", "Folder '%s' waits for its first scan before it syncs", folder.label);
  return false;
}

std::string Scheduler::peerNameOf(const core::PeerID& peer_id) {
  std::string name;
  auto read = db_.DeviceName(peer_id);
  // An unknown device is not logged, other read errors are. In both cases, and for an empty stored
  // name, the first eight characters of the id serve, or all of a shorter one.
  if (read) {
    name = std::move(read).value();
  } else if (!read.error().Is(ErrorCode::kNotFound)) {
    logger::Error("SYNC", "Failed to read the name of %s: %s", peer_id, read.error().message());
  }
  if (name.empty()) name = peer_id.substr(0, 8);
  return name;
}

std::optional<core::FolderID> Scheduler::remoteIdFor(const core::FolderID& folder_id,
                                                     const core::PeerID& peer_id) {
  // A folder shared with the peer is known to it under its own id, a linked one under the
  // link's remote id. A failed read counts as neither.
  state::FolderStore folders(db_);
  auto shared = folders.IsSharedWith(folder_id, peer_id);
  if (!shared) {
    logger::Error("SYNC", "Failed to read whether %s is shared with %s: %s", folder_id, peer_id,
                  shared.error().message());
    return std::nullopt;
  }
  // Sharing wins over a link: a shared folder "a" gives "a" even if it is also linked to "b".
  if (*shared) return folder_id;
  auto linked = folders.LinkedRemoteId(folder_id, peer_id);
  if (!linked) {
    logger::Error("SYNC", "Failed to read the link of %s with %s: %s", folder_id, peer_id,
                  linked.error().message());
    return std::nullopt;
  }
  return *linked;
}

}  // namespace lorvane::peers
