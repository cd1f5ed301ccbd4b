#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/types.h"
#include "state/db.h"
#include "state/history.h"
#include "util/serial_worker.h"

namespace lorvane::sync {

// Direction of a transfer as seen from this node.
enum class TransferType { kDownload, kUpload };

// "download" or "upload", the text used in JSON and in sync_history.
const char* TransferTypeName(TransferType type);

// Statuses an active transfer goes through.
inline constexpr const char kStatusTransferring[] = "transferring";
inline constexpr const char kStatusAnalyzing[] = "analyzing";
inline constexpr const char kStatusVerifying[] = "verifying";

// A transfer in progress. JSON keys: id, type, path, folderLabel, folderId, peerId, peerName,
// totalSize, transferred, status, startTime (last_updated is not serialised).
struct ActiveTransfer {
  std::string id;
  TransferType type = TransferType::kDownload;
  std::string path;
  std::string folder_label;
  core::FolderID folder_id;
  core::PeerID peer_id;
  std::string peer_name;
  int64_t total_size = 0;
  int64_t transferred = 0;
  std::string status;
  core::Time start_time{};
  core::Time last_updated{};
  // The content hash of the version a download brings, when known (not serialised).
  std::string version_hash;
};

// The most recent error reported. JSON keys: folderId, peerName, error, occurredAt.
struct SyncError {
  core::FolderID folder_id;
  std::string peer_name;
  std::string error;
  core::Time occurred_at{};
};

// Download progress of one folder during a sync: the bytes of the downloads its plan holds, and
// how many of them have arrived (a download that completes counts whole, a running or failed one
// by the bytes received so far). JSON keys in the folder record: bytesPlanned, bytesDone.
struct FolderProgress {
  int64_t bytes_planned = 0;
  int64_t bytes_done = 0;
  bool operator==(const FolderProgress&) const = default;
};

// What the dashboard shows about data movement, copied out of the tracker.
struct StatsSnapshot {
  int64_t total_upload = 0;
  int64_t total_download = 0;
  int64_t current_rate_up = 0;                   // bytes per second
  int64_t current_rate_down = 0;                 // bytes per second
  std::vector<ActiveTransfer> active_transfers;  // in no defined order
  std::optional<SyncError> last_error;
  // Folders with downloads planned in a running sync, by folder id.
  std::unordered_map<core::FolderID, FolderProgress> folder_progress;
};

// The part of the tracker through which the peer server reports its transfers. Implementations
// are safe to call from any thread.
class IStatsTracker {
 public:
  virtual ~IStatsTracker() = default;
  virtual void AddDownloaded(int64_t bytes) = 0;
  virtual void AddUploaded(int64_t bytes) = 0;
  virtual void CompleteTransfer(const std::string& id) = 0;
  virtual void RegisterTransfer(const std::string& id, TransferType type,
                                const std::string& relative_path, const core::FolderID& folder_id,
                                const std::string& folder_label, const core::PeerID& peer_id,
                                const std::string& peer_name, int64_t total_size) = 0;
  virtual void ResetSyncCooldown(const core::FolderID& folder_id) = 0;
  virtual void UpdateTransfer(const std::string& id, int64_t bytes) = 0;
  // The content hash of the version a registered download brings; its cooldown then holds back
  // only that version (see StatsTracker::IsPathInCooldown).
  virtual void SetTransferVersion(const std::string& /*id*/, const std::string& /*version_hash*/) {}
  // The peer asked this node for part of a file it downloads (a block list, blocks, the whole
  // file); it counts as the peer fetching from this node until it ends.
  virtual void FetchStarted(const core::PeerID& /*peer_id*/, const core::FolderID& /*folder_id*/) {}
  virtual void FetchEnded(const core::PeerID& /*peer_id*/, const core::FolderID& /*folder_id*/) {}
  // The peer sent its index of the folder: a plan of its that fetched from this node has ended,
  // since the peer sends no index of a folder while a plan of that folder runs.
  virtual void IndexReceived(const core::PeerID& /*peer_id*/, const core::FolderID& /*folder_id*/) {
  }
};

// Values kept per folder, then per folder-relative path.
template <typename T>
using PerFolderPath = std::unordered_map<core::FolderID, std::unordered_map<std::string, T>>;

// Intervals of the tracker; the defaults are the production values.
struct StatsOptions {
  // Cooldown after a completed transfer; doubled per consecutive failure beyond the first.
  std::chrono::seconds base_cooldown{30};
  // Upper bound of the doubled cooldown.
  std::chrono::seconds max_cooldown{3600};
  // A transfer registered longer ago than this is dropped by the next snapshot.
  std::chrono::seconds stale_transfer_age{300};
  // Source of the current time; the system clock when empty. Tests pass a fake.
  std::function<core::Time()> now;
};

// Byte totals, rates, transfers in progress, the last error, and per-path cooldowns with their
// failure counts; appends one sync_history row per completed transfer. One per node, safe to
// call from any thread. `db` may be null (then no history is written); when given it must
// outlive the tracker.
class StatsTracker : public IStatsTracker {
 public:
  explicit StatsTracker(state::DB* db, StatsOptions options = {});
  // Writes the history rows still queued.
  ~StatsTracker() override;
  StatsTracker(const StatsTracker&) = delete;
  StatsTracker& operator=(const StatsTracker&) = delete;

  void AddUploaded(int64_t bytes) override;
  void AddDownloaded(int64_t bytes) override;

  // Starts a transfer, or refreshes one with this ID (its first size above 0 is kept).
  void RegisterTransfer(const std::string& id, TransferType type, const std::string& relative_path,
                        const core::FolderID& folder_id, const std::string& folder_label,
                        const core::PeerID& peer_id, const std::string& peer_name,
                        int64_t total_size) override;
  // Both ignore IDs that are not registered.
  void SetTransferStatus(const std::string& id, const std::string& status);
  void UpdateTransfer(const std::string& id, int64_t bytes) override;
  void SetTransferVersion(const std::string& id, const std::string& version_hash) override;

  // Same as CompleteTransferWithStatus(id, true, "").
  void CompleteTransfer(const std::string& id) override;
  // Ends the transfer, starts its path's cooldown and queues a history row. An ID that is not
  // registered (or was dropped as stale) changes nothing.
  void CompleteTransferWithStatus(const std::string& id, bool success, const std::string& message);
  // Returns once every history row queued before the call is in the database (or failed).
  void FlushHistory();

  // True while the path's cooldown lasts; an elapsed cooldown is forgotten. Asked with
  // `version_hash` (the version a plan would fetch), a path whose last transfer succeeded holds
  // back only the version a download brought: after an upload (this node's own version went out)
  // or a download of another version it is not in cooldown, so an edit made right after a
  // transfer is fetched at once. While the path keeps failing, the back-off holds back every
  // version.
  bool IsPathInCooldown(const core::FolderID& folder_id, const std::string& relative_path,
                        const std::string& version_hash = {});
  // The cooldown length for `failures` consecutive failures.
  std::chrono::seconds CooldownFor(int failures) const;

  void ReportSyncFailure(const core::FolderID& folder_id, const std::string& relative_path);
  void ReportSyncSuccess(const core::FolderID& folder_id, const std::string& relative_path);
  // Consecutive failures of the path (0 when none).
  int FailureCount(const core::FolderID& folder_id, const std::string& relative_path) const;

  void ReportError(const core::FolderID& folder_id, const std::string& peer_name,
                   const std::string& message);
  // Ends the cooldowns of every path of the folder; failure counts stay.
  void ResetSyncCooldown(const core::FolderID& folder_id) override;

  void FetchStarted(const core::PeerID& peer_id, const core::FolderID& folder_id) override;
  void FetchEnded(const core::PeerID& peer_id, const core::FolderID& folder_id) override;
  void IndexReceived(const core::PeerID& peer_id, const core::FolderID& folder_id) override;
  // Whether the peer is downloading from this node for the folder: a fetch or an upload to it
  // (a file it fetched, or one this node pushed) is under way, or started, progressed or ended
  // within `grace`; or it fetched since it last sent its index, and its last fetch ended within
  // `limit`. That download may still be running without asking for anything: a changed large
  // file is completed from the blocks the peer already holds after its last fetch.
  bool PeerPulling(const core::PeerID& peer_id, const core::FolderID& folder_id,
                   std::chrono::milliseconds grace, std::chrono::milliseconds limit) const;
  // A sync of the folder is about to run the downloads `planned` (folder-relative path and
  // size). Their bytes count towards the folder's progress until the last running sync of the
  // folder ends with EndFolderDownloads; a path planned by two syncs at once counts once.
  void BeginFolderDownloads(const core::FolderID& folder_id,
                            const std::vector<std::pair<std::string, int64_t>>& planned);
  void EndFolderDownloads(const core::FolderID& folder_id);
  // The progress of every folder with downloads planned in a running sync.
  std::unordered_map<core::FolderID, FolderProgress> GetFolderProgress() const;

  // Recomputes the rates when at least one second has passed since the last computation.
  void CalculateRates();
  // Drops stale transfers, then copies everything out.
  StatsSnapshot GetStats();

 private:
  core::Time now() const;
  void recordHistory(const ActiveTransfer& transfer, bool success, const std::string& message,
                     core::Time at);
  void writeHistory(std::vector<state::HistoryEntry> batch);

  state::DB* const db_;
  const StatsOptions options_;

  // History rows are written by a worker thread of its own, so a finished transfer never
  // waits for a commit. During a burst of transfers the rows of a short window (up to 512) go in
  // one transaction instead of one commit each. Its destructor writes what is still queued;
  // the handler uses db_ only.
  util::SerialWorker<state::HistoryEntry> history_{
      [this](std::vector<state::HistoryEntry> batch) { writeHistory(std::move(batch)); },
      {.max_batch = 512, .gather = std::chrono::milliseconds(250)}};

  std::atomic<int64_t> total_uploaded_{0};
  std::atomic<int64_t> total_downloaded_{0};

  // No operation holds two of the locks below at once.
  std::mutex rate_mu_;
  core::Time last_rate_check_time_;  // guarded by rate_mu_
  int64_t last_uploaded_ = 0;        // guarded by rate_mu_
  int64_t last_downloaded_ = 0;      // guarded by rate_mu_
  int64_t current_rate_up_ = 0;      // guarded by rate_mu_
  int64_t current_rate_down_ = 0;    // guarded by rate_mu_

  // Links a download that starts to its planned path, when a running sync planned it.
  void notePlanned(const std::string& transfer_id, const core::FolderID& folder_id,
                   const std::string& relative_path);
  // Adds the bytes of a planned download to its folder's progress, each path at most its size;
  // a finished one counts whole.
  void creditPlanned(const std::string& transfer_id, int64_t bytes, bool finished);

  mutable std::shared_mutex transfer_mu_;
  std::unordered_map<std::string, ActiveTransfer> active_transfers_;  // guarded by transfer_mu_
  std::optional<SyncError> last_error_;                               // guarded by transfer_mu_
  // When each peer last received data of each folder, keyed "<peer>/<folder>".
  std::unordered_map<std::string, core::Time> last_sent_;  // guarded by transfer_mu_
  std::unordered_map<std::string, int> fetches_;           // under way; guarded by transfer_mu_
  // Peers and folders with a fetch since the peer's last index; guarded by transfer_mu_.
  std::unordered_set<std::string> fetched_since_index_;

  // Downloads of running syncs, per folder; a planned path leaves `pending` when its transfer
  // ends. Transfers are found by id, so progress survives a transfer dropped as stale.
  struct PlannedDownload {
    int64_t size = 0;
    int64_t credited = 0;
  };
  struct FolderDownloads {
    int syncs = 0;
    FolderProgress progress;
    std::unordered_map<std::string, PlannedDownload> pending;  // by folder-relative path
  };
  mutable std::mutex progress_mu_;
  std::unordered_map<core::FolderID, FolderDownloads> folder_downloads_;  // guarded by progress_mu_
  // Registered downloads of a pending path: transfer id -> (folder id, path).
  std::unordered_map<std::string, std::pair<core::FolderID, std::string>>
      planned_transfers_;  // guarded by progress_mu_

  // The last completed transfer of a path: when, whether it was an upload, and the version a
  // download brought (empty: unknown).
  struct Completion {
    core::Time at{};
    bool sent = false;
    std::string version_hash;
  };
  mutable std::shared_mutex recently_synced_mu_;
  PerFolderPath<Completion> recently_synced_;  // guarded by recently_synced_mu_

  mutable std::shared_mutex failure_counts_mu_;
  PerFolderPath<int> failure_counts_;  // guarded by failure_counts_mu_
};

}  // namespace lorvane::sync
