/*
 * Keeps a node's account of its file transfers: byte totals and rates, transfers under way,
 * download progress per folder, and the cooldowns and failure counts that hold a path back. A
 * transfer is registered under an id, updated with byte increments and then completed, which
 * removes it, starts its path's cooldown and queues a history row when there is a database. Upload
 * activity and fetches also decide whether a peer still counts as pulling. The groups of state
 * have separate mutexes, and a method releases one before taking the next, so there is no lock
 * order to keep.
 */
#include "sync/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/time_format.h"
#include "logger/logger.h"

namespace lorvane::sync {
namespace {

// Per-folder, per-path values: a path of one folder never stands for the same path of another.
template <typename T>
const T* Find(const PerFolderPath<T>& map, const core::FolderID& folder_id,
              const std::string& relative_path) {
  // The result points into the map, so the caller must hold that map's lock while using it and
  // copy the value before unlocking or erasing.
  auto folder = map.find(folder_id);
  if (folder == map.end()) return nullptr;
  auto it = folder->second.find(relative_path);
  return it == folder->second.end() ? nullptr : &it->second;
}

// Drops the folder's inner map along with its last path, so folders with nothing left to remember
// take no space. An unknown folder or path is ignored.
template <typename T>
void Erase(PerFolderPath<T>& map, const core::FolderID& folder_id,
           const std::string& relative_path) {
  auto folder = map.find(folder_id);
  if (folder == map.end()) return;
  folder->second.erase(relative_path);
  if (folder->second.empty()) map.erase(folder);
}

}  // namespace

const char* TransferTypeName(TransferType type) {
  return type == TransferType::kUpload ? "upload" : "download";
}

// Members are initialised in declaration order, and now() reads options_, so options_ must stay
// declared before last_rate_check_time_. The first rate is measured from construction.
StatsTracker::StatsTracker(state::DB* db, StatsOptions options)
    : db_(db), options_(std::move(options)), last_rate_check_time_(now()) {}

StatsTracker::~StatsTracker() = default;

core::Time StatsTracker::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

void StatsTracker::AddUploaded(int64_t bytes) {
  // Relaxed order is enough because the totals are plain counters: no other data is published
  // through them.
  total_uploaded_.fetch_add(bytes, std::memory_order_relaxed);
}

void StatsTracker::AddDownloaded(int64_t bytes) {
  total_downloaded_.fetch_add(bytes, std::memory_order_relaxed);
}

void StatsTracker::RegisterTransfer(const std::string& id, TransferType type,
                                    const std::string& relative_path,
                                    const core::FolderID& folder_id,
                                    const std::string& folder_label, const core::PeerID& peer_id,
                                    const std::string& peer_name, int64_t total_size) {
  // Runs before transfer_mu_ is taken, since notePlanned locks progress_mu_; the two are not
  // nested anywhere here.
  if (type == TransferType::kDownload) notePlanned(id, folder_id, relative_path);
  core::Time t = now();
  std::unique_lock lock(transfer_mu_);
  // Opening an upload already counts as activity towards this peer and folder, so PeerPulling's
  // grace runs from here even before any byte is reported.
  if (type == TransferType::kUpload) last_sent_[peer_id + "/" + folder_id] = t;
  auto it = active_transfers_.find(id);
  if (it != active_transfers_.end()) {
    // A retry of the same transfer keeps its start time; only a missing size is filled in.
    it->second.last_updated = t;
    if (it->second.total_size == 0 && total_size > 0) it->second.total_size = total_size;
    return;
  }
  active_transfers_.emplace(id, ActiveTransfer{.id = id,
                                               .type = type,
                                               .path = relative_path,
                                               .folder_label = folder_label,
                                               .folder_id = folder_id,
                                               .peer_id = peer_id,
                                               .peer_name = peer_name,
                                               .total_size = total_size,
                                               .transferred = 0,
                                               .status = kStatusTransferring,
                                               .start_time = t,
                                               .last_updated = t,
                                               .version_hash = {}});
}

void StatsTracker::SetTransferStatus(const std::string& id, const std::string& status) {
  core::Time t = now();
  std::unique_lock lock(transfer_mu_);
  auto it = active_transfers_.find(id);
  if (it == active_transfers_.end()) return;
  it->second.status = status;
  it->second.last_updated = t;
}

// `bytes` is the increment since the last report, not the running total. Folder progress is
// credited first and separately, so it advances even when the id is no longer among the active
// transfers.
void StatsTracker::UpdateTransfer(const std::string& id, int64_t bytes) {
  creditPlanned(id, bytes, /*finished=*/false);
  core::Time t = now();
  std::unique_lock lock(transfer_mu_);
  auto it = active_transfers_.find(id);
  if (it == active_transfers_.end()) return;
  it->second.transferred += bytes;
  it->second.last_updated = t;
  if (it->second.type == TransferType::kUpload) {
    last_sent_[it->second.peer_id + "/" + it->second.folder_id] = t;
  }
}

// Has to come before completion, which copies the hash into the cooldown record. Without it the
// hash stays empty, and the cooldown after a download then holds back every version of the path.
void StatsTracker::SetTransferVersion(const std::string& id, const std::string& version_hash) {
  std::unique_lock lock(transfer_mu_);
  auto it = active_transfers_.find(id);
  if (it != active_transfers_.end()) it->second.version_hash = version_hash;
}

void StatsTracker::FetchStarted(const core::PeerID& peer_id, const core::FolderID& folder_id) {
  const std::string key = peer_id + "/" + folder_id;
  std::unique_lock lock(transfer_mu_);
  // A count rather than a flag, because a peer may have several fetches open on the same folder at
  // once.
  ++fetches_[key];
  fetched_since_index_.insert(key);
}

void StatsTracker::FetchEnded(const core::PeerID& peer_id, const core::FolderID& folder_id) {
  const core::Time t = now();
  const std::string key = peer_id + "/" + folder_id;
  std::unique_lock lock(transfer_mu_);
  // Stamped at the end of the fetch, so the grace and the limit in PeerPulling run from when the
  // fetch finished, not from when it began.
  last_sent_[key] = t;
  // The entry is removed when the count reaches zero, because PeerPulling takes the mere presence
  // of the key as an open fetch. An end without a matching start changes no count.
  if (auto it = fetches_.find(key); it != fetches_.end() && --it->second <= 0) fetches_.erase(it);
}

void StatsTracker::IndexReceived(const core::PeerID& peer_id, const core::FolderID& folder_id) {
  std::unique_lock lock(transfer_mu_);
  // Ends only the long wait that follows a fetch. Open fetches and the time of the last activity
  // stay, so PeerPulling can still say yes within the grace.
  fetched_since_index_.erase(peer_id + "/" + folder_id);
}

bool StatsTracker::PeerPulling(const core::PeerID& peer_id, const core::FolderID& folder_id,
                               std::chrono::milliseconds grace,
                               std::chrono::milliseconds limit) const {
  const core::Time t = now();
  std::shared_lock lock(transfer_mu_);
  const std::string key = peer_id + "/" + folder_id;
  // The checks run from strongest to weakest sign, starting with a fetch that is open right now,
  // however long it has been running.
  if (fetches_.contains(key)) return true;
  auto it = last_sent_.find(key);
  if (it != last_sent_.end()) {
    const auto since = t - it->second;
    if (since < grace) return true;
    // With a grace of 10 s and a limit of 5 min, a fetch that ended 60 s ago still counts here,
    // until IndexReceived removes the key. An upload with no fetch behind it gets the grace alone.
    if (fetched_since_index_.contains(key) && since < limit) return true;
  }
  // A transfer still under way counts even when it has not reported for a while.
  for (const auto& [id, transfer] : active_transfers_) {
    if (transfer.type == TransferType::kUpload && transfer.peer_id == peer_id &&
        transfer.folder_id == folder_id) {
      return true;
    }
  }
  return false;
}

void StatsTracker::CompleteTransfer(const std::string& id) {
  CompleteTransferWithStatus(id, true, "");
}

void StatsTracker::CompleteTransferWithStatus(const std::string& id, bool success,
                                              const std::string& message) {
  // A failed download brought only what it received; the rest is still missing.
  creditPlanned(id, 0, /*finished=*/success);
  ActiveTransfer transfer;
  {
    std::unique_lock lock(transfer_mu_);
    // Taking the entry out under the lock makes completion happen once: a second call for the same
    // id finds nothing and adds neither a cooldown nor a history row.
    auto node = active_transfers_.extract(id);
    if (node.empty()) return;
    transfer = std::move(node.mapped());
    if (transfer.type == TransferType::kUpload) {
      last_sent_[transfer.peer_id + "/" + transfer.folder_id] = now();
    }
  }
  core::Time t = now();
  {
    std::unique_lock lock(recently_synced_mu_);
    // Recorded for failed transfers too; `success` affects only the progress credit and the
    // history row. A later completion of the same path overwrites this one and restarts its
    // cooldown.
    recently_synced_[transfer.folder_id][transfer.path] = {
        t, transfer.type == TransferType::kUpload, transfer.version_hash};
  }
  logger::Print(
      "SYNC STATS: Marked '%s' as recently synced (%llds cooldown)", transfer.path,
      static_cast<long long>(CooldownFor(FailureCount(transfer.folder_id, transfer.path)).count()));
  if (db_ != nullptr && !transfer.folder_id.empty()) recordHistory(transfer, success, message, t);
}

void StatsTracker::BeginFolderDownloads(
    const core::FolderID& folder_id, const std::vector<std::pair<std::string, int64_t>>& planned) {
  std::lock_guard lock(progress_mu_);
  FolderDownloads& folder = folder_downloads_[folder_id];
  // Counts overlapping syncs of the folder. Each call needs one matching EndFolderDownloads, and
  // the progress lasts until the last of them ends.
  ++folder.syncs;
  for (const auto& [path, size] : planned) {
    const int64_t bytes = std::max<int64_t>(size, 0);
    // A path already pending keeps its first size and is not added again: two overlapping syncs
    // that both plan a 100-byte file raise bytes_planned by 100, not 200.
    if (folder.pending.emplace(path, PlannedDownload{.size = bytes}).second) {
      folder.progress.bytes_planned += bytes;
    }
  }
}

void StatsTracker::EndFolderDownloads(const core::FolderID& folder_id) {
  std::lock_guard lock(progress_mu_);
  auto folder = folder_downloads_.find(folder_id);
  if (folder == folder_downloads_.end() || --folder->second.syncs > 0) return;
  folder_downloads_.erase(folder);
  // Transfer ids still tied to this folder go as well, so a late report cannot be credited to a
  // later sync's progress.
  std::erase_if(planned_transfers_,
                [&](const auto& entry) { return entry.second.first == folder_id; });
}

std::unordered_map<core::FolderID, FolderProgress> StatsTracker::GetFolderProgress() const {
  std::unordered_map<core::FolderID, FolderProgress> out;
  std::lock_guard lock(progress_mu_);
  for (const auto& [id, folder] : folder_downloads_) out.emplace(id, folder.progress);
  return out;
}

void StatsTracker::notePlanned(const std::string& transfer_id, const core::FolderID& folder_id,
                               const std::string& relative_path) {
  std::lock_guard lock(progress_mu_);
  auto folder = folder_downloads_.find(folder_id);
  // Downloads outside a begun plan are not tied to the folder, so their bytes never raise
  // bytes_done above what was planned.
  if (folder == folder_downloads_.end() || !folder->second.pending.contains(relative_path)) return;
  planned_transfers_.insert_or_assign(transfer_id, std::pair(folder_id, relative_path));
}

void StatsTracker::creditPlanned(const std::string& transfer_id, int64_t bytes, bool finished) {
  std::lock_guard lock(progress_mu_);
  if (planned_transfers_.empty()) return;
  auto entry = planned_transfers_.find(transfer_id);
  if (entry == planned_transfers_.end()) return;
  const auto& [folder_id, path] = entry->second;
  auto folder = folder_downloads_.find(folder_id);
  if (folder != folder_downloads_.end()) {
    auto planned = folder->second.pending.find(path);
    if (planned != folder->second.pending.end()) {
      PlannedDownload& download = planned->second;
      const int64_t left = download.size - download.credited;
      // Never credits more than the planned size: with 100 planned and 80 credited, a report of 30
      // adds 20. Finishing credits whatever is left, so a download that fetched only some blocks
      // still counts in full.
      const int64_t add = finished ? left : std::clamp<int64_t>(bytes, 0, left);
      download.credited += add;
      folder->second.progress.bytes_done += add;
      // Once finished, the path is no longer pending, so a further plan in the same period counts
      // it as new work. `download` refers into this entry and must not be used afterwards.
      if (finished) folder->second.pending.erase(planned);
    }
  }
  // Comes last because folder_id and path refer into this entry. After a failure the entry stays,
  // so a retry under the same id goes on from the bytes already credited.
  if (finished) planned_transfers_.erase(entry);
}

void StatsTracker::recordHistory(const ActiveTransfer& transfer, bool success,
                                 const std::string& message, core::Time at) {
  state::HistoryEntry entry;
  entry.folder_id = transfer.folder_id;
  entry.peer_id = transfer.peer_id;
  entry.action = std::string(TransferTypeName(transfer.type));
  entry.relative_path = transfer.path;
  // The size registered for the transfer, not the bytes moved, so a failed transfer shows its full
  // size too.
  entry.size = transfer.total_size;
  entry.timestamp = core::ToUnixSeconds(at);
  entry.success = success;
  entry.error_message = message;
  history_.Push(std::move(entry));
}

void StatsTracker::FlushHistory() { history_.Flush(); }

void StatsTracker::writeHistory(std::vector<state::HistoryEntry> batch) {
  // The rows of a batch go in one transaction.
  Status written = state::HistoryStore(*db_).Append(batch);
  if (!written) {
    logger::Print("SYNC STATS: Failed to record sync event: %s", written.error().message());
  }
}

std::chrono::seconds StatsTracker::CooldownFor(int failures) const {
  // No failure and a first failure both give the base cooldown; a base of zero or less is returned
  // as it is, since doubling would not raise it.
  if (failures <= 1 || options_.base_cooldown <= std::chrono::seconds(0)) {
    return options_.base_cooldown;
  }
  // Doubling stops as soon as the cap is reached, so large counts cannot overflow.
  std::chrono::seconds cooldown = options_.base_cooldown;
  // With a base of 10 s and a cap of 60 s, three failures give 40 s; four double it to 80 s, which
  // the next line cuts to 60 s.
  for (int i = 1; i < failures && cooldown < options_.max_cooldown; ++i) cooldown *= 2;
  return std::min(cooldown, options_.max_cooldown);
}

bool StatsTracker::IsPathInCooldown(const core::FolderID& folder_id,
                                    const std::string& relative_path,
                                    const std::string& version_hash) {
  Completion completed;
  {
    std::shared_lock lock(recently_synced_mu_);
    const Completion* last = Find(recently_synced_, folder_id, relative_path);
    if (last == nullptr) return false;
    // Copied because the pointer is valid only under the lock, which is released before
    // FailureCount takes its own.
    completed = *last;
  }
  int failures = FailureCount(folder_id, relative_path);
  // The length is worked out from the current failure count, so a failure reported after the
  // completion still lengthens a cooldown already running.
  if (now() - completed.at < CooldownFor(failures)) {
    // The cooldown keeps a plan from fetching again what a transfer has just brought. An upload
    // sent this node's own version, which no plan fetches; a version a download did not bring is
    // new. A path backing off from failures waits whatever the version.
    if (failures > 0 || version_hash.empty()) return true;
    if (completed.sent) return false;
    // After a download brought version A, an entry with version A is held back while version B may
    // be fetched at once. An unrecorded version holds back both.
    return completed.version_hash.empty() || completed.version_hash == version_hash;
  }
  std::unique_lock lock(recently_synced_mu_);
  // A completion recorded between the two locks starts a new cooldown; leave that one alone.
  if (const Completion* last = Find(recently_synced_, folder_id, relative_path);
      last != nullptr && last->at == completed.at) {
    Erase(recently_synced_, folder_id, relative_path);
  }
  return false;
}

void StatsTracker::ReportSyncFailure(const core::FolderID& folder_id,
                                     const std::string& relative_path) {
  int count;
  {
    std::unique_lock lock(failure_counts_mu_);
    count = ++failure_counts_[folder_id][relative_path];
  }
  logger::Print("SYNC STATS: Registered failure for '%s' (Consecutive: %d)", relative_path, count);
}

void StatsTracker::ReportSyncSuccess(const core::FolderID& folder_id,
                                     const std::string& relative_path) {
  int was = 0;
  {
    std::unique_lock lock(failure_counts_mu_);
    const int* count = Find(failure_counts_, folder_id, relative_path);
    if (count == nullptr) return;
    // Copied before Erase, which destroys the value `count` points to.
    was = *count;
    Erase(failure_counts_, folder_id, relative_path);
    if (was <= 0) return;
  }
  logger::Print("SYNC STATS: Reset failure count for '%s' (was %d)", relative_path, was);
}

int StatsTracker::FailureCount(const core::FolderID& folder_id,
                               const std::string& relative_path) const {
  std::shared_lock lock(failure_counts_mu_);
  const int* count = Find(failure_counts_, folder_id, relative_path);
  return count == nullptr ? 0 : *count;
}

void StatsTracker::ReportError(const core::FolderID& folder_id, const std::string& peer_name,
                               const std::string& message) {
  SyncError error{folder_id, peer_name, message, now()};
  std::unique_lock lock(transfer_mu_);
  last_error_ = std::move(error);
}

void StatsTracker::ResetSyncCooldown(const core::FolderID& folder_id) {
  {
    std::unique_lock lock(recently_synced_mu_);
    // Failure counts are kept, so a path that has been failing may sync now, but its next
    // completion starts the longer cooldown again.
    recently_synced_.erase(folder_id);
  }
  logger::Print("SYNC STATS: Reset sync cooldowns for all files of folder '%s'", folder_id);
}

void StatsTracker::CalculateRates() {
  core::Time t = now();
  std::lock_guard lock(rate_mu_);
  double elapsed = std::chrono::duration<double>(t - last_rate_check_time_).count();
  // Returns without moving the baseline, so bytes from a short interval are counted in the next
  // one, and the division never sees a tiny elapsed time.
  if (elapsed < 1.0) return;
  int64_t up = total_uploaded_.load(std::memory_order_relaxed);
  int64_t down = total_downloaded_.load(std::memory_order_relaxed);
  // The average since the last accepted check: 3,000,000 bytes over 2 s give 1,500,000 bytes per
  // second.
  current_rate_up_ = static_cast<int64_t>(static_cast<double>(up - last_uploaded_) / elapsed);
  current_rate_down_ = static_cast<int64_t>(static_cast<double>(down - last_downloaded_) / elapsed);
  last_uploaded_ = up;
  last_downloaded_ = down;
  last_rate_check_time_ = t;
}

StatsSnapshot StatsTracker::GetStats() {
  StatsSnapshot snapshot;
  {
    std::lock_guard lock(rate_mu_);
    snapshot.current_rate_up = current_rate_up_;
    snapshot.current_rate_down = current_rate_down_;
  }

  core::Time t = now();
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> dropped;
  {
    std::unique_lock lock(transfer_mu_);
    // Age runs from the start time, which retries and progress do not renew. A dropped transfer
    // gets no cooldown or history row, as later calls for its id find no active entry.
    for (auto it = active_transfers_.begin(); it != active_transfers_.end();) {
      auto age = t - it->second.start_time;
      if (age > options_.stale_transfer_age) {
        dropped.emplace_back(it->second.path,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(age));
        it = active_transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Printed outside the lock: a slow standard error must not stall transfer progress.
  for (const auto& [path, age] : dropped) {
    logger::Print("SYNC STATS: Cleaning up stale transfer '%s' (started %s ago)", path,
                  core::FormatDuration(age));
  }

  {
    // A shared lock is enough for copying. Transfers may begin or end between the two locked
    // sections, so the snapshot's parts need not come from the same instant.
    std::shared_lock lock(transfer_mu_);
    snapshot.active_transfers.reserve(active_transfers_.size());
    for (const auto& [id, transfer] : active_transfers_) {
      snapshot.active_transfers.push_back(transfer);
    }
    snapshot.last_error = last_error_;
  }
  snapshot.folder_progress = GetFolderProgress();
  snapshot.total_upload = total_uploaded_.load(std::memory_order_relaxed);
  snapshot.total_download = total_downloaded_.load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace lorvane::sync
