// When folders sync with a peer: the per-connection poll loop, local triggers, indexes pushed by
// the peer, share notifications and the per-peer download limit.

#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/guard.h"
#include "logger/logger.h"
#include "network/manager.h"
#include "state/folders.h"

namespace lorvane::network {
namespace {

// Wall-clock seconds, used for the offer times and the stale cutoff. Cooldowns, ticks and debounce
// waits are measured with Clock instead, so values of the two must not be mixed.
int64_t NowUnix() { return core::ToUnixSeconds(std::chrono::system_clock::now()); }

using state::SyncTarget;

}  // namespace

// Runs sync while holding the mutex of one folder, so syncs of the same folder queue up while
// different folders proceed in parallel. The mutex is not recursive: sync must not call
// withFolderLock again for the same folder, or it deadlocks.
void Manager::withFolderLock(const core::FolderID& folder_id, const std::function<void()>& sync) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard guard(folder_locks_mu_);
    // The slot is created on first use. Copying the shared_ptr lets folder_locks_mu_ go before the
    // wait below; holding it during that wait would let one long sync block the syncs of every
    // other folder.
    auto& slot = folder_locks_[folder_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::lock_guard held(*lock);
  sync();
}

int Manager::downloadLimit() const {
  int64_t limit;
  {
    // The settings endpoint changes the limit while syncs run.
    std::shared_lock lock(config::ConfigMutex());
    limit = cfg_.max_concurrent_downloads;
  }
  // A configured limit of 0 or -3 becomes 1, so the semaphore built from it has at least one slot
  // and downloads can still proceed.
  return limit < 1 ? 1 : static_cast<int>(limit);
}

// Engines for the same peer share one semaphore, so the limit covers the peer's downloads as a
// whole and not each engine's. When the limit differs from the stored capacity, the slot gets a
// new semaphore; holders of the old one keep it alive through their shared_ptr.
std::shared_ptr<sync::Semaphore> Manager::GetPeerSemaphore(const core::PeerID& peer_id, int limit) {
  std::lock_guard lock(semaphores_mu_);
  auto& slot = semaphores_[peer_id];
  if (slot && slot->capacity() == limit) return slot;
  if (slot) {
    logger::Info("NET_MGR", "Updating download concurrency limit for %s: %d -> %d", peer_id,
                 slot->capacity(), limit);
  }
  slot = std::make_shared<sync::Semaphore>(limit);
  return slot;
}

// The engine receives the semaphore as a plain object, not as a shared_ptr, so the caller owns it
// through the out parameter. Callers declare the semaphore before the engine: locals are destroyed
// in reverse order, so it outlives the engine even if the map slot is replaced meanwhile.
std::unique_ptr<sync::Engine> Manager::newEngine(sync::IPeerClient& client,
                                                 const core::PeerID& peer_id,
                                                 const std::string& peer_name,
                                                 std::shared_ptr<sync::Semaphore>& semaphore) {
  semaphore = GetPeerSemaphore(peer_id, downloadLimit());
  return std::make_unique<sync::Engine>(db_, client, stats_, peer_id, peer_name, *semaphore,
                                        options_.engine);
}

// Runs for the lifetime of one connection: a first sync straight away, then one pass per tick. It
// ends on a stop request, when peers_ no longer holds this very client, or after max_poll_failures
// failed polls in a row. The shared_ptr parameter keeps the client alive for the engine, which is
// built once and reused by each pass.
void Manager::periodicSyncLoop(const core::PeerID& peer_id, std::shared_ptr<p2p::PeerClient> client,
                               std::stop_token stop) {
  std::string peer_name = "Unknown Peer";
  {
    std::shared_lock lock(mu_);
    if (auto it = peers_.find(peer_id); it != peers_.end()) peer_name = it->second.info.name;
  }
  std::shared_ptr<sync::Semaphore> semaphore;
  auto engine = newEngine(*client, peer_id, peer_name, semaphore);
  syncSharedFolders(*engine, peer_id);

  const auto period = options_.sync_poll_interval;
  auto next_tick = Clock::now() + period;
  int errors = 0;
  std::optional<Clock::time_point> last_drift_check;
  // A false result from SleepFor ends the loop without another pass.
  while (util::SleepFor(stop, std::chrono::duration_cast<milliseconds>(next_tick - Clock::now()))) {
    // A ticker: ticks that fell due during a long pass are dropped, not caught up.
    const auto now = Clock::now();
    while (next_tick <= now) next_tick += period;

    {
      std::shared_lock lock(mu_);
      auto it = peers_.find(peer_id);
      // A newer connection to the peer runs its own loop; this one ends with its connection.
      if (it == peers_.end() || it->second.client != client) {
        logger::Info("SYNC", "Sync loop: Peer %s disconnected, stopping sync loop", peer_id);
        return;
      }
    }

    auto offered = client->GetSharedFolders(self_id_, options_.shared_folders_timeout);
    if (!offered) {
      ++errors;
      logger::Warn("SYNC", "Sync Loop: Error getting shared folders from %s (%d/%d): %s", peer_id,
                   errors, options_.max_poll_failures, offered.error().message());
      if (errors >= options_.max_poll_failures) {
        logger::Error("SYNC", "Sync Loop: Too many errors from %s, triggering disconnection",
                      peer_id);
        tasks_.Run([this, peer_id, client] { handleDisconnection(peer_id, client); });
        return;
      }
      // A failed poll skips the whole pass, folder sync included. The reset at the end of the loop
      // body is skipped too, so errors counts consecutive failures only.
      continue;
    }

    // Offers the peer stopped listing go once they are old enough.
    const int64_t now_unix = NowUnix();
    // Cutoff in Unix seconds: with now_unix at 1000000 and a stale age of one hour it is 996400.
    const int64_t stale_before =
        now_unix -
        std::chrono::duration_cast<std::chrono::seconds>(options_.stale_offer_age).count();
    state::OfferOutcome outcome = recordOffers(peer_id, peer_name, *offered, stale_before);
    for (const auto& [id, error] : outcome.failed) {
      logger::Error("SYNC", "Sync Loop: Error updating pending share: %s", error.message());
    }
    for (const core::FolderID& id : outcome.dropped) {
      logger::Info("SYNC", "Removed stale pending share %s from %s (no longer shared)", id,
                   peer_id);
    }

    syncSharedFolders(*engine, peer_id);

    // The empty optional makes the first successful poll check for drift at once; after that the
    // check runs at most once per drift_check_interval, however short the poll period is.
    if (!last_drift_check || Clock::now() - *last_drift_check >= options_.drift_check_interval) {
      last_drift_check = Clock::now();
      for (const p2p::OfferedFolder& f : *offered) {
        int64_t local = 0;
        // When the summary can't be read, local stays 0, so a peer that reports files counts as
        // drift. The folder lookup below then drops offers whose id is not a folder here.
        if (auto summary = db_.GetFolderSummary(f.folder_id)) local = summary->file_count;
        if (local == f.file_count) continue;
        auto folder = db_.GetFolder(f.folder_id);
        if (!folder) continue;
        logger::Warn("RECONCILIATION",
                     "Drift detected for folder '%s' (Remote: %d, Local: %d). Forcing scan.",
                     f.label, f.file_count, local);
        // The scan runs as a task so that polling goes on meanwhile. The folder is captured by
        // value because the loop's copy is gone by the time the task may run.
        tasks_.Run([this, folder = *folder] {
          const sync::ScanResult scanned = scanner_.ScanFolder(folder);
          if (!scanned.ok()) return;
          if (scanned.changes == 0) {
            logger::Info("RECONCILIATION",
                         "Scan verified local state for %s, triggering sync to resolve drift",
                         folder.label);
          } else {
            logger::Info("RECONCILIATION",
                         "Scan found %d changes for %s, triggering immediate sync", scanned.changes,
                         folder.label);
          }
          // Syncs whether or not the scan found changes, since equal local state still differs
          // from the peer's count. The call goes through the debounce and reaches every connected
          // peer that has the folder, not just this one.
          TriggerSyncForFolder(folder.id);
        });
      }
    }
    errors = 0;
  }
}

// Selects the due folders under the cooldown lock, then syncs them one after another on the
// calling thread. The lock is released before any sync starts, so triggers for other folders need
// not wait for it.
void Manager::syncSharedFolders(sync::Engine& engine, const core::PeerID& peer_id) {
  // Folders shared with the peer are known to it under their own id; linked folders under the
  // link's remote id.
  auto read = state::FolderStore(db_).SyncTargets(peer_id);
  if (!read) {
    logger::Error("SYNC", "Failed to read the sync targets of %s: %s", peer_id,
                  read.error().message());
    return;
  }
  std::vector<SyncTarget> targets = std::move(read).value();
  if (targets.empty()) {
    logger::Debug("SYNC", "No sync targets found for peer %s", peer_id);
    return;
  }
  logger::Info("SYNC", "Found %d sync targets for peer %s", targets.size(), peer_id);

  std::vector<SyncTarget> selected;
  {
    std::lock_guard lock(cooldown_mu_);
    const auto now = Clock::now();
    const auto recent = [&](const auto& times, const core::FolderID& id) {
      auto it = times.find(id);
      // The comparison is strict: with a cooldown of 60 s, a folder stamped at 0 s is skipped at
      // 59 s and taken at 60 s. A folder without a stamp is always due.
      return it != times.end() && now - it->second < options_.folder_sync_cooldown;
    };
    for (SyncTarget& t : targets) {
      // An exchange the peer started already gave both sides each other's index.
      if (recent(sync_cooldowns_, t.folder.id) || recent(passive_syncs_, t.folder.id)) continue;
      // Stamped under the same lock as the test, so two peer loops can't both select the folder.
      // Skipped folders keep their old stamp; renewing it here would let frequent polls postpone a
      // sync forever.
      sync_cooldowns_[t.folder.id] = now;
      selected.push_back(std::move(t));
    }
  }
  if (!selected.empty()) {
    logger::Debug("SYNC", "Syncing %d folders with peer %s (Skipped %d due to cooldown)",
                  selected.size(), peer_id, targets.size() - selected.size());
  }
  for (const SyncTarget& t : selected) {
    withFolderLock(t.folder.id, [&] { engine.StartSync(t.remote_id, t.folder); });
  }
}

// The first trigger syncs on the caller's thread; triggers within trigger_debounce of the last
// stamp collapse into one delayed sync. With a debounce of 5 s and a stamp at 0 s, a trigger at 2
// s schedules a sync 3 s later, and another at 4 s finds it pending and adds nothing.
void Manager::TriggerSyncForFolder(const core::FolderID& folder_id) {
  {
    std::lock_guard lock(cooldown_mu_);
    const auto now = Clock::now();
    auto it = sync_cooldowns_.find(folder_id);
    if (it != sync_cooldowns_.end() && now - it->second < options_.trigger_debounce) {
      bool& pending = pending_syncs_[folder_id];
      if (!pending) {
        pending = true;
        const auto wait = std::chrono::duration_cast<milliseconds>(options_.trigger_debounce -
                                                                   (now - it->second));
        // Run is called with cooldown_mu_ held and the task takes that mutex in doSyncForFolder,
        // so the task must not be executed inline.
        tasks_.Run([this, folder_id, wait](std::stop_token stop) {
          if (util::SleepFor(stop, wait)) doSyncForFolder(folder_id);
        });
      }
      return;
    }
    sync_cooldowns_[folder_id] = now;
    pending_syncs_[folder_id] = false;
  }
  doSyncForFolder(folder_id);
}

void Manager::doSyncForFolder(const core::FolderID& folder_id) {
  {
    // The delayed path arrives here without a fresh stamp, so it is set now. Clearing the pending
    // flag before the work starts lets a change made during the sync schedule another one.
    std::lock_guard lock(cooldown_mu_);
    sync_cooldowns_[folder_id] = Clock::now();
    pending_syncs_[folder_id] = false;
  }
  std::vector<std::pair<core::PeerID, PeerConnection>> connections;
  {
    std::shared_lock lock(mu_);
    // Works on a copy so that mu_ is not held across the database reads. The copied client
    // pointers keep each client usable by its task even if the peer leaves peers_ in between.
    connections.assign(peers_.begin(), peers_.end());
  }
  if (connections.empty()) return;
  auto folder = db_.GetFolder(folder_id);
  if (!folder) return;
  logger::Info("SYNC", "Syncing folder '%s' with %d peers", folder->label, connections.size());

  for (auto& [peer_id, conn] : connections) {
    logger::Debug("SYNC", "Checking if we should sync folder %s with peer %s", folder_id, peer_id);
    auto remote_id = remoteIdFor(folder_id, peer_id);
    if (!remote_id) continue;
    logger::Debug("SYNC", "Starting sync for folder %s (Local) -> %s (Remote) with peer %s",
                  folder_id, *remote_id, peer_id);
    // Each peer gets its own task, but the folder lock lets only one of them sync this folder at a
    // time.
    tasks_.Run([this, peer_id, client = conn.client, name = conn.info.name, remote = *remote_id,
                folder = *folder] {
      std::shared_ptr<sync::Semaphore> semaphore;
      auto engine = newEngine(*client, peer_id, name, semaphore);
      withFolderLock(folder.id, [&] { engine->StartSync(remote, folder); });
    });
  }
}

// Handles an index the peer pushed to us. The engine needs a client to that peer, so without a
// connection in peers_ the index is dropped.
void Manager::HandleReceivedIndex(const core::PeerID& peer_id, const core::FolderID& folder_id,
                                  sync::RemoteIndex files) {
  logger::Info("SYNC_SRV", "Processing received index from peer %s for folder %s (%d files)",
               peer_id, folder_id, files.size());
  const std::string name = peerNameOf(peer_id);
  std::shared_ptr<p2p::PeerClient> client;
  {
    std::shared_lock lock(mu_);
    if (auto it = peers_.find(peer_id); it != peers_.end()) client = it->second.client;
  }
  if (!client) {
    logger::Debug("SYNC_SRV", "No outgoing connection to %s, skipping (remote will sync)", name);
    return;
  }
  auto folder = db_.GetFolder(folder_id);
  if (!folder) {
    logger::Error("SYNC_SRV", "Failed to get folder %s: %s", folder_id, folder.error().message());
    return;
  }
  std::shared_ptr<sync::Semaphore> semaphore;
  auto engine = newEngine(*client, peer_id, name, semaphore);
  withFolderLock(folder->id, [&] {
    if (auto processed = engine->ProcessRemoteIndex(std::move(files), *folder); !processed) {
      logger::Error("SYNC_SRV", "Engine process failed: %s", processed.error().message());
      return;
    }
    // Reached only after success, so a failed exchange does not hold back the next poll. This
    // takes cooldown_mu_ inside the folder lock; code holding cooldown_mu_ must therefore not wait
    // for a folder lock, or the two could deadlock.
    std::lock_guard lock(cooldown_mu_);
    passive_syncs_[folder->id] = Clock::now();
  });
  logger::Info("SYNC_SRV", "Completed processing index from %s", name);
}

std::string Manager::peerNameOf(const core::PeerID& peer_id) {
  std::string name;
  auto read = db_.DeviceName(peer_id);
  if (read) {
    name = std::move(read).value();
  } else if (!read.error().Is(ErrorCode::kNotFound)) {
    logger::Error("SYNC", "Failed to read the name of %s: %s", peer_id, read.error().message());
  }
  // Covers a missing device, a failed read and a stored empty name alike. An id shorter than 8
  // characters is used whole.
  if (name.empty()) name = peer_id.substr(0, 8);
  return name;
}

// Sharing is tested first, so a folder that is both shared and linked goes by its own id.
// doSyncForFolder skips the peer when the result is empty.
std::optional<core::FolderID> Manager::remoteIdFor(const core::FolderID& folder_id,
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
  if (*shared) return folder_id;
  auto linked = folders.LinkedRemoteId(folder_id, peer_id);
  if (!linked) {
    logger::Error("SYNC", "Failed to read the link of %s with %s: %s", folder_id, peer_id,
                  linked.error().message());
    return std::nullopt;
  }
  return *linked;
}

state::OfferOutcome Manager::recordOffers(const core::PeerID& peer_id, const std::string& peer_name,
                                          const std::vector<p2p::OfferedFolder>& offered,
                                          std::optional<int64_t> drop_unlisted_since) {
  state::OfferBatch batch;
  batch.peer_id = peer_id;
  batch.peer_name = peer_name;
  batch.now = NowUnix();
  batch.drop_unlisted_since = drop_unlisted_since;
  batch.offers.reserve(offered.size());
  for (const p2p::OfferedFolder& f : offered) {
    // The values are matched by position, so their order must follow the fields of the offer type.
    batch.offers.push_back({f.folder_id, f.label, f.file_count, f.total_size});
  }
  state::OfferOutcome outcome = state::OfferStore(db_).Record(batch);
  // A linked offer is a share the peer has just taken up: its folder syncs at once.
  for (const core::FolderID& id : outcome.linked) stats_.ResetSyncCooldown(id);
  return outcome;
}

void Manager::NotifyPeerOfPendingShare(const core::PeerID& peer_id,
                                       const core::FolderID& folder_id) {
  std::shared_ptr<p2p::PeerClient> client;
  std::string peer_name;
  {
    std::shared_lock lock(mu_);
    if (auto it = peers_.find(peer_id); it != peers_.end()) {
      client = it->second.client;
      peer_name = it->second.info.name;
    }
  }
  if (!client) {
    logger::Debug("SHARE", "Peer %s not connected, they will see the share when they connect",
                  peer_id);
    return;
  }
  logger::Info("SHARE", "Sending immediate share notification to peer %s", peer_id);
  p2p::OfferedFolder folder;
  folder.folder_id = folder_id;
  auto stored = db_.GetFolder(folder_id);
  if (stored) folder.label = stored->label;
  // A failed folder read is turned into a failed summary, so the single check below covers both
  // errors and nothing is sent for a folder that can't be read.
  auto summary =
      stored ? db_.GetFolderSummary(folder_id) : Result<state::DB::FolderSummary>(stored.error());
  if (!summary) {
    logger::Error("SHARE", "Failed to get folder info: %s", summary.error().message());
    return;
  }
  folder.file_count = summary->file_count;
  folder.total_size = summary->total_size;
  // The remote call may take up to notify_timeout, so it runs as a task on copies and the caller
  // returns at once. An error means the call itself failed; a false answer means the peer replied
  // but did not accept the notification.
  tasks_.Run([this, client, peer_id, peer_name, folder] {
    auto answered =
        client->NotifyPendingShare(self_id_, self_name_, folder, options_.notify_timeout);
    if (!answered) {
      logger::Error("SHARE", "Error calling NotifyPendingShare on peer %s: %s", peer_id,
                    answered.error().message());
    } else if (*answered) {
      logger::Info("SHARE", "Successfully notified peer %s about folder '%s'", peer_name,
                   folder.label);
    } else {
      logger::Warn("SHARE", "Peer %s failed to process share notification", peer_name);
    }
  });
}

}  // namespace lorvane::network
