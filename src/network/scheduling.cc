// When folders sync with a peer: the per-connection poll loop, local triggers, indexes pushed by
// the peer, share notifications and the per-peer download limit.

#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/guard.h"
#include "core/time_format.h"
#include "logger/logger.h"
#include "network/manager.h"

namespace lorvane::network {
namespace {

// A local folder and the id under which the peer knows it.
struct SyncTarget {
  core::Folder folder;
  core::FolderID remote_id;
};

}  // namespace

void Manager::withFolderLock(const core::FolderID& folder_id, const std::function<void()>& sync) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard guard(folder_locks_mu_);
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
  return limit < 1 ? 1 : static_cast<int>(limit);
}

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

std::unique_ptr<sync::Engine> Manager::newEngine(sync::IPeerClient& client,
                                                 const core::PeerID& peer_id,
                                                 const std::string& peer_name,
                                                 std::shared_ptr<sync::Semaphore>& semaphore) {
  semaphore = GetPeerSemaphore(peer_id, downloadLimit());
  return std::make_unique<sync::Engine>(db_, client, stats_, peer_id, peer_name, *semaphore,
                                        options_.engine);
}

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
      continue;
    }

    const int64_t now_unix = core::NowUnix();
    std::set<core::FolderID> offered_ids;
    for (const p2p::OfferedFolder& f : *offered) {
      offered_ids.insert(f.folder_id);
      int64_t shares = 0;
      int64_t folders = 0;
      (void)db_.QueryRow("SELECT COUNT(*) FROM folder_shares WHERE folder_id = ? AND peer_id = ?",
                         {f.folder_id, peer_id}, [&](const state::Row& r) {
                           shares = r.Int(0);
                           return OkStatus();
                         });
      (void)db_.QueryRow("SELECT COUNT(*) FROM folders WHERE id = ?", {f.folder_id},
                         [&](const state::Row& r) {
                           folders = r.Int(0);
                           return OkStatus();
                         });
      if (shares >= 1 && folders >= 1) {
        // The peer offers back a folder of this node that this node shares with it.
        auto linked = db_.Exec(
            "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
            "remote_folder_label, created_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
            {f.folder_id, f.folder_id, peer_id, peer_name, f.label, now_unix});
        if (linked) {
          (void)db_.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                         {f.folder_id, peer_id});
          continue;
        }
      }
      auto upserted = db_.Exec(
          "INSERT INTO pending_shares (remote_folder_id, peer_id, peer_name, folder_label, "
          "file_count, total_size, discovered_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(remote_folder_id, peer_id) DO UPDATE SET folder_label = "
          "excluded.folder_label, file_count = excluded.file_count, total_size = "
          "excluded.total_size, discovered_at = excluded.discovered_at",
          {f.folder_id, peer_id, peer_name, f.label, f.file_count, f.total_size, now_unix});
      if (!upserted) {
        logger::Error("SYNC", "Sync Loop: Error updating pending share: %s",
                      upserted.error().message());
      }
    }

    // Offers the peer stopped listing go once they are old enough.
    std::vector<core::FolderID> stale;
    const int64_t stale_before =
        now_unix -
        std::chrono::duration_cast<std::chrono::seconds>(options_.stale_offer_age).count();
    (void)db_.Query("SELECT remote_folder_id, discovered_at FROM pending_shares WHERE peer_id = ?",
                    {peer_id}, [&](const state::Row& r) {
                      if (!offered_ids.contains(r.Text(0)) && r.Int(1) <= stale_before) {
                        stale.push_back(r.Text(0));
                      }
                      return OkStatus();
                    });
    for (const core::FolderID& id : stale) {
      (void)db_.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                     {id, peer_id});
      logger::Info("SYNC", "Removed stale pending share %s from %s (no longer shared)", id,
                   peer_id);
    }

    syncSharedFolders(*engine, peer_id);

    if (!last_drift_check || Clock::now() - *last_drift_check >= options_.drift_check_interval) {
      last_drift_check = Clock::now();
      for (const p2p::OfferedFolder& f : *offered) {
        int64_t local = 0;
        if (auto summary = db_.GetFolderSummary(f.folder_id)) local = summary->file_count;
        if (local == f.file_count) continue;
        auto folder = db_.GetFolder(f.folder_id);
        if (!folder) continue;
        logger::Warn("RECONCILIATION",
                     "Drift detected for folder '%s' (Remote: %d, Local: %d). Forcing scan.",
                     f.label, f.file_count, local);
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
          TriggerSyncForFolder(folder.id);
        });
      }
    }
    errors = 0;
  }
}

void Manager::syncSharedFolders(sync::Engine& engine, const core::PeerID& peer_id) {
  std::vector<SyncTarget> targets;
  std::set<std::string> keys;
  auto add = [&](SyncTarget target) {
    if (keys.insert(target.folder.id + "|" + target.remote_id).second) {
      targets.push_back(std::move(target));
    }
  };
  // Folders shared with the peer are known to it under their own id; linked folders under the
  // link's remote id.
  for (const char* sql : {"SELECT f.id, f.label, f.local_path, f.id FROM folders f "
                          "JOIN folder_shares s ON s.folder_id = f.id WHERE s.peer_id = ?",
                          "SELECT f.id, f.label, f.local_path, l.remote_folder_id FROM folders f "
                          "JOIN folder_links l ON l.local_folder_id = f.id WHERE l.peer_id = ?"}) {
    (void)db_.Query(sql, {peer_id}, [&](const state::Row& r) {
      SyncTarget t;
      t.folder.id = r.Text(0);
      t.folder.label = r.Text(1);
      t.folder.local_path = r.Text(2);
      t.remote_id = r.Text(3);
      add(std::move(t));
      return OkStatus();
    });
  }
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
      return it != times.end() && now - it->second < options_.folder_sync_cooldown;
    };
    for (SyncTarget& t : targets) {
      // An exchange the peer started already gave both sides each other's index.
      if (recent(sync_cooldowns_, t.folder.id) || recent(passive_syncs_, t.folder.id)) continue;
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
    std::lock_guard lock(cooldown_mu_);
    sync_cooldowns_[folder_id] = Clock::now();
    pending_syncs_[folder_id] = false;
  }
  std::vector<std::pair<core::PeerID, PeerConnection>> connections;
  {
    std::shared_lock lock(mu_);
    connections.assign(peers_.begin(), peers_.end());
  }
  if (connections.empty()) return;
  auto folder = db_.GetFolder(folder_id);
  if (!folder) return;
  logger::Info("SYNC", "Syncing folder '%s' with %d peers", folder->label, connections.size());

  for (auto& [peer_id, conn] : connections) {
    logger::Debug("SYNC", "Checking if we should sync folder %s with peer %s", folder_id, peer_id);
    std::optional<core::FolderID> remote_id;
    int64_t shared = 0;
    (void)db_.QueryRow("SELECT COUNT(*) FROM folder_shares WHERE folder_id = ? AND peer_id = ?",
                       {folder_id, peer_id}, [&](const state::Row& r) {
                         shared = r.Int(0);
                         return OkStatus();
                       });
    if (shared > 0) {
      remote_id = folder_id;
    } else {
      (void)db_.QueryRow(
          "SELECT remote_folder_id FROM folder_links WHERE local_folder_id = ? AND peer_id = ?",
          {folder_id, peer_id}, [&](const state::Row& r) {
            remote_id = r.Text(0);
            return OkStatus();
          });
    }
    if (!remote_id) continue;
    logger::Debug("SYNC", "Starting sync for folder %s (Local) -> %s (Remote) with peer %s",
                  folder_id, *remote_id, peer_id);
    tasks_.Run([this, peer_id, client = conn.client, name = conn.info.name, remote = *remote_id,
                folder = *folder] {
      std::shared_ptr<sync::Semaphore> semaphore;
      auto engine = newEngine(*client, peer_id, name, semaphore);
      withFolderLock(folder.id, [&] { engine->StartSync(remote, folder); });
    });
  }
}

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
    std::lock_guard lock(cooldown_mu_);
    passive_syncs_[folder->id] = Clock::now();
  });
  logger::Info("SYNC_SRV", "Completed processing index from %s", name);
}

std::string Manager::peerNameOf(const core::PeerID& peer_id) {
  std::string name;
  (void)db_.QueryRow("SELECT name FROM devices WHERE peer_id = ?", {peer_id},
                     [&](const state::Row& r) {
                       name = r.Text(0);
                       return OkStatus();
                     });
  if (name.empty()) name = peer_id.substr(0, 8);
  return name;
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
  auto read =
      db_.QueryRow("SELECT label FROM folders WHERE id = ?", {folder_id}, [&](const state::Row& r) {
        folder.label = r.Text(0);
        return OkStatus();
      });
  auto summary =
      read ? db_.GetFolderSummary(folder_id) : Result<state::DB::FolderSummary>(read.error());
  if (!summary) {
    logger::Error("SHARE", "Failed to get folder info: %s", summary.error().message());
    return;
  }
  folder.file_count = summary->file_count;
  folder.total_size = summary->total_size;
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
