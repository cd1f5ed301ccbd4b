// The poll loop of one connection: offers, folder syncs with cooldowns, drift repair.

#include <chrono>

#include "core/time_format.h"
#include "logger/logger.h"
#include "peers/offers.h"
#include "peers/scheduler.h"
#include "state/folders.h"

namespace lorvane::peers {

void Scheduler::periodicSyncLoop(const ConnectedPeer& peer, std::stop_token stop) {
  const core::PeerID& peer_id = peer.id;
  const std::string peer_name = peer.name.empty() ? "Unknown Peer" : peer.name;
  const std::shared_ptr<p2p::PeerClient>& client = peer.client;
  std::shared_ptr<sync::Semaphore> semaphore;
  auto engine = newEngine(*client, peer_id, peer_name, semaphore);
  syncSharedFolders(*engine, peer_id);

  const auto period = options_.sync_poll_interval;
  auto next_tick = Clock::now() + period;
  int errors = 0;
  std::optional<Clock::time_point> last_drift_check;
  while (util::SleepFor(stop, std::chrono::duration_cast<milliseconds>(next_tick - Clock::now()))) {
    // A ticker: ticks that fell due during a long pass are dropped, not caught up.
    const auto now = Clock::now();
    while (next_tick <= now) next_tick += period;

    // A newer connection to the peer runs its own loop; this one ends with its connection.
    if (auto current = links_.Connection(peer_id); !current || current->client != client) {
      logger::Info("SYNC", "Sync loop: Peer %s disconnected, stopping sync loop", peer_id);
      return;
    }

    auto offered = client->GetSharedFolders(self_id_, options_.shared_folders_timeout);
    if (!offered) {
      ++errors;
      logger::Warn("SYNC", "Sync Loop: Error getting shared folders from %s (%d/%d): %s", peer_id,
                   errors, options_.max_poll_failures, offered.error().message());
      if (errors >= options_.max_poll_failures) {
        logger::Error("SYNC", "Sync Loop: Too many errors from %s, triggering disconnection",
                      peer_id);
        links_.ReportBroken(peer_id, client);
        return;
      }
      continue;
    }

    // Offers the peer stopped listing go once they are old enough.
    const int64_t now_unix = core::NowUnix();
    const int64_t stale_before =
        now_unix -
        std::chrono::duration_cast<std::chrono::seconds>(options_.stale_offer_age).count();
    state::OfferOutcome outcome =
        RecordOffers(db_, stats_, peer_id, peer_name, *offered, stale_before);
    for (const auto& [id, error] : outcome.failed) {
      logger::Error("SYNC", "Sync Loop: Error updating pending share: %s", error.message());
    }
    for (const core::FolderID& id : outcome.dropped) {
      logger::Info("SYNC", "Removed stale pending share %s from %s (no longer shared)", id,
                   peer_id);
    }

    syncSharedFolders(*engine, peer_id);

    if (!last_drift_check || Clock::now() - *last_drift_check >= options_.drift_check_interval) {
      last_drift_check = Clock::now();
      checkDrift(peer_id, *offered);
    }
    errors = 0;
  }
  // Woken by the connection leaving the table rather than by the scheduler stopping.
  if (!stopping_)
    logger::Info("SYNC", "Sync loop: Peer %s disconnected, stopping sync loop", peer_id);
}

// A folder whose file count differs from the peer's is scanned, then synced at once; not while
// files of it move between the two (the counts differ until that ends).
void Scheduler::checkDrift(const core::PeerID& peer_id,
                           const std::vector<p2p::OfferedFolder>& offered) {
  const auto downloading = stats_.GetFolderProgress();
  for (const p2p::OfferedFolder& f : offered) {
    // A folder before its first scan is being scanned anyway.
    if (!scanner_.HasScanned(f.folder_id) || downloading.contains(f.folder_id) ||
        stats_.PeerPulling(peer_id, f.folder_id, options_.engine.pull_grace,
                           options_.engine.pull_limit)) {
      continue;
    }
    int64_t local = 0;
    if (auto summary = db_.GetFolderSummary(f.folder_id)) local = summary->file_count;
    if (local == f.file_count) continue;
    auto folder = db_.GetFolder(f.folder_id);
    if (!folder) continue;
    logger::Warn("RECONCILIATION",
                 "Drift detected for folder '%s' (Remote: %d, Local: %d). Forcing scan.", f.label,
                 f.file_count, local);
    tasks_.Run([this, folder = *folder] {
      const indexing::ScanResult scanned = scanner_.ScanFolder(folder);
      if (!scanned.ok()) return;
      if (scanned.changes == 0) {
        logger::Info("RECONCILIATION",
                     "Scan verified local state for %s, triggering sync to resolve drift",
                     folder.label);
      } else {
        logger::Info("RECONCILIATION", "Scan found %d changes for %s, triggering immediate sync",
                     scanned.changes, folder.label);
      }
      TriggerSyncForFolder(folder.id);
    });
  }
}

void Scheduler::syncSharedFolders(sync::Engine& engine, const core::PeerID& peer_id) {
  // Folders shared with the peer are known to it under their own id; linked folders under the
  // link's remote id.
  auto read = state::FolderStore(db_).SyncTargets(peer_id);
  if (!read) {
    logger::Error("SYNC", "Failed to read the sync targets of %s: %s", peer_id,
                  read.error().message());
    return;
  }
  std::vector<state::SyncTarget> targets = std::move(read).value();
  if (targets.empty()) {
    logger::Debug("SYNC", "No sync targets found for peer %s", peer_id);
    return;
  }
  logger::Info("SYNC", "Found %d sync targets for peer %s", targets.size(), peer_id);

  std::vector<state::SyncTarget> selected;
  {
    std::lock_guard lock(cooldown_mu_);
    const auto now = Clock::now();
    const auto passive = [&](const core::FolderID& id) {
      auto it = passive_syncs_.find(id);
      return it != passive_syncs_.end() && now - it->second < options_.folder_sync_cooldown;
    };
    for (state::SyncTarget& t : targets) {
      if (!scanner_.HasScanned(t.folder.id)) continue;  // its first scan's end syncs it
      // An exchange the peer started already gave both sides each other's index.
      if (folder_syncs_.FiredWithin(t.folder.id, options_.folder_sync_cooldown, now) ||
          passive(t.folder.id)) {
        continue;
      }
      folder_syncs_.Fired(t.folder.id, now);
      selected.push_back(std::move(t));
    }
  }
  if (!selected.empty()) {
    logger::Debug("SYNC", "Syncing %d folders with peer %s (Skipped %d due to cooldown)",
                  selected.size(), peer_id, targets.size() - selected.size());
  }
  for (const state::SyncTarget& t : selected) {
    withFolderLock(t.folder.id, [&] { engine.StartSync(t.remote_id, t.folder); });
  }
}

}  // namespace lorvane::peers
