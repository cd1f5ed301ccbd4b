/*
 * Brings one folder in step with one peer by comparing their indexes and carrying out the
 * differences. A peer's index, fetched by StartSync or handed to ProcessRemoteIndex, goes through
 * planFor, where computeSyncPlan lists operations and leaveToPeer trims them, and then to
 * executePlan, which runs them in three phases on a few threads. Both entry points hold sync_mu_
 * from the local snapshot to the last operation, so an engine runs one plan at a time. peer_views_
 * corrects an index for what the peer received after sending it, and quiet_plans_ remembers inputs
 * that needed no work. A failed operation is reported to stats_ and does not stop the others.
 */
#include "sync/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "indexing/ignore.h"
#include "logger/logger.h"
#include "sync/deletion.h"
#include "util/file_io.h"
#include "util/sha256.h"

namespace lorvane::sync {
namespace fs = std::filesystem;
using util::Exists;
using util::IsConfinedPath;
using util::MakeDirectories;
using util::OpenFile;
using util::ReadSome;
using util::SetTimesAndMode;
using util::Sha256;
using util::SyncFd;
using util::WriteAt;
namespace {

constexpr char kTag[] = "SYNC";
constexpr size_t kCopyBufferSize = 1024 * 1024;

// Follows symbolic links and answers false when stat fails, so an indexed file that has gone from
// disk is not offered as a copy source.
bool isRegularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Counts slashes: "a" gives 0 and "a/b/c" gives 2. executePlan orders deletions by it.
int depth(const std::string& path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// A directory's own time moves whenever entries come and go inside it (applying a peer's
// deletions there moves it too), so against a deletion a live directory counts only through the
// files it holds: it outweighs the deletion when a live file at any depth below it is at least as
// new as the deletion, the rule a file itself follows. The latest file time of every directory is
// gathered on first use, so a plan without such a pair costs nothing.
class LatestFileBelow {
 public:
  explicit LatestFileBelow(const Index& index) : index_(index) {}

  // A tie goes to the files: with the newest live file at 100, a deletion at 100 is outweighed and
  // one at 101 is not. A directory with no live file below it has no entry in the map, so the
  // deletion wins.
  bool OutweighsDeletion(const std::string& directory, core::Time deleted) {
    if (!latest_) build();
    auto it = latest_->find(directory);
    return it != latest_->end() && it->second >= deleted;
  }

 private:
  void build() {
    latest_.emplace();
    for (const auto& [path, entry] : index_) {
      if (entry.is_deleted || entry.is_directory) continue;
      // Credits the file to every directory above it: "a/b/c.txt" updates "a" and "a/b". A file
      // directly in the root has no slash and adds nothing.
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        auto [it, inserted] = latest_->try_emplace(path.substr(0, slash), entry.modified);
        if (!inserted && it->second < entry.modified) it->second = entry.modified;
      }
    }
  }

  // Held by reference, so the index must outlive this object; once the map is built, later changes
  // to the index would go unnoticed.
  const Index& index_;
  std::optional<std::unordered_map<std::string, core::Time>> latest_;
};

// The files a plan brings from the peer count towards the folder's download progress while the
// plan runs.
class FolderDownloadsScope {
 public:
  FolderDownloadsScope(StatsTracker& stats, const core::FolderID& folder_id,
                       const std::vector<SyncOp>& plan)
      : stats_(stats), folder_id_(folder_id) {
    std::vector<std::pair<std::string, int64_t>> planned;
    for (const SyncOp& op : plan) {
      const bool fetches =
          op.action == SyncAction::kDownload || op.action == SyncAction::kLocalCopy;
      if (fetches && !op.remote_meta.is_directory) {
        planned.emplace_back(op.relative_path, op.remote_meta.size);
      }
    }
    // With nothing to fetch, progress is not begun, and begun_ keeps the destructor from ending
    // what was never started.
    if (planned.empty()) return;
    stats_.BeginFolderDownloads(folder_id_, planned);
    begun_ = true;
  }
  ~FolderDownloadsScope() {
    if (begun_) stats_.EndFolderDownloads(folder_id_);
  }
  // A copy would end the same folder's progress a second time.
  FolderDownloadsScope(const FolderDownloadsScope&) = delete;
  FolderDownloadsScope& operator=(const FolderDownloadsScope&) = delete;

 private:
  StatsTracker& stats_;
  // A reference into the caller's folder, which must outlive the scope because the destructor
  // still uses it.
  const core::FolderID& folder_id_;
  bool begun_ = false;
};

}  // namespace

// transfer_ is given the members peer_id_, peer_name_ and options_.transfer, since the parameters
// they came from have already been moved from. When the options carry no QuietPlans or PeerViews
// the engine makes its own; passing them in lets that knowledge be shared with, or outlive, a
// single engine.
Engine::Engine(state::DB& db, IPeerClient& client, StatsTracker& stats, core::PeerID peer_id,
               std::string peer_name, Semaphore& download_semaphore, EngineOptions options)
    : db_(db),
      client_(client),
      stats_(stats),
      peer_id_(std::move(peer_id)),
      peer_name_(std::move(peer_name)),
      options_(std::move(options)),
      transfer_(client, db, stats, peer_id_, peer_name_, options_.transfer),
      download_semaphore_(download_semaphore),
      quiet_plans_(options_.quiet_plans ? options_.quiet_plans : std::make_shared<QuietPlans>()),
      peer_views_(options_.peer_views ? options_.peer_views : std::make_shared<PeerViews>()) {}

// True when the last empty plan for this key came from the same local snapshot, remote digest and
// root. The root counts because planning also looks at the disk below it.
bool QuietPlans::Same(const std::string& key, const SharedIndex& local, uint64_t remote_digest,
                      const std::string& root) {
  std::lock_guard lock(mu_);
  auto it = inputs_.find(key);
  if (it == inputs_.end()) return false;
  const Inputs& last = it->second;
  return SameSnapshot(last.local, local) && last.remote_digest == remote_digest &&
         last.root == root;
}

// Replaces the earlier inputs of the key, so one set is held per key. planFor calls this only for
// a plan that was empty for reasons lying in these inputs alone.
void QuietPlans::Remember(const std::string& key, const SharedIndex& local, uint64_t remote_digest,
                          const std::string& root) {
  std::lock_guard lock(mu_);
  inputs_[key] = {local, remote_digest, root};
}

void QuietPlans::Forget(const std::string& key) {
  std::lock_guard lock(mu_);
  inputs_.erase(key);
}

// A clock set in the options replaces the system clock; resolveConflict uses the result to name
// conflict copies.
core::Time Engine::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Active cycle: sends the local index, takes the peer's in return, then plans and executes. Errors
// end in the log, and those of the exchange or the planning also in stats_, as there is no return
// value.
void Engine::StartSync(const core::FolderID& remote_folder_id, const core::Folder& folder) {
  std::lock_guard lock(sync_mu_);
  logger::Info(kTag, "StartSync called for folder '%s' (RemoteID: %s)", folder.label,
               remote_folder_id);
  // One snapshot is both sent to the peer and planned from, so local changes made during the
  // exchange wait for a later cycle.
  auto snapshot = db_.GetIndexSnapshot(folder.id);
  if (!snapshot) {
    logger::Error(kTag, "Failed to get local index: %s", snapshot.error().message());
    return;
  }
  logger::Debug(kTag, "Local index for '%s' has %d items", folder.label, (*snapshot)->size());
  auto remote = exchangeMetadata(folder.id, remote_folder_id, *snapshot);
  // Noted before planning, so that an index which arrived earlier and is still waiting for
  // sync_mu_ in ProcessRemoteIndex is recognised as older and dropped.
  if (remote) IndexArrived(folder.id);
  auto planned = remote ? planFor(*snapshot, *remote, folder) : remote.error();
  if (!planned) {
    logger::Error(kTag, "Metadata exchange failed: %s", planned.error().message());
    stats_.ReportError(folder.id, peer_name_, planned.error().message());
    return;
  }
  const std::vector<SyncOp>& plan = *planned;
  if (plan.empty()) return;
  logger::Info(kTag, "Sync cycle for '%s' with %s: %d operations", folder.label, peer_name_,
               plan.size());
  executePlan(plan, folder);
}

// The returned number is what ProcessRemoteIndex expects as `arrival`. The id must be that of the
// local folder, because the check there builds its key from folder.id. It does not take sync_mu_,
// so an arrival can be noted while a plan is running.
uint64_t Engine::IndexArrived(const core::FolderID& folder_id) {
  return peer_views_->Arrived(PeerViews::Key(peer_id_, folder_id));
}

// Passive cycle for an index the caller already has. Without `arrival` the age check is skipped.
// The check is made under sync_mu_, since a newer index may have arrived while this call waited
// for the lock.
Status Engine::ProcessRemoteIndex(RemoteIndex remote, const core::Folder& folder,
                                  std::optional<uint64_t> arrival) {
  std::lock_guard lock(sync_mu_);
  if (arrival && !peer_views_->Newest(PeerViews::Key(peer_id_, folder.id), *arrival)) {
    // A plan from it would undo or repeat what happened since the newer one was taken.
    logger::Info(kTag, "Dropping an older index for '%s' from %s: a newer one arrived since",
                 folder.label, peer_name_);
    return OkStatus();
  }
  logger::Info(kTag, "Processing passive index for '%s' from %s", folder.label, peer_name_);
  auto local = db_.GetIndexSnapshot(folder.id);
  if (!local) return local.error();
  auto plan = planFor(*local, remote, folder);
  if (!plan) return plan.error();
  executePlan(*plan, folder);
  // Says that the plan was run, not that its operations succeeded; their failures go to stats_
  // from executeOpsParallel.
  return OkStatus();
}

// Returns an empty plan early when the same inputs were already found to need nothing, before the
// entries of the remote index are asked for. Otherwise it corrects the remote index with what the
// peer has received since, computes the plan, and takes out uploads the peer is expected to fetch
// itself.
Result<std::vector<SyncOp>> Engine::planFor(const SharedIndex& local, RemoteIndex& remote,
                                            const core::Folder& folder) {
  const std::string key = PeerViews::Key(peer_id_, folder.id);
  // What the peer received from this node after sending its index is not in the index.
  const bool news = peer_views_->HasNews(key);
  if (!news && quiet_plans_->Same(key, local, remote.digest(), folder.local_path)) {
    return std::vector<SyncOp>{};
  }
  auto entries = remote.entries();
  if (!entries) return entries.error();
  // The corrections go into a copy, so the entries held by `remote` still match its digest.
  std::optional<Index> updated;
  if (news) {
    updated.emplace(**entries);
    peer_views_->Update(key, *updated);
  }
  bool deferred = false;
  std::vector<SyncOp> plan =
      computeSyncPlan(*local, updated ? *updated : **entries, folder, &deferred);
  if (leaveToPeer(plan, folder)) deferred = true;
  // An empty plan is remembered only if the same inputs would give it again. A cooldown or a pull
  // left to the peer can run out with both indexes unchanged, and news is not part of the digest;
  // remembering those cases would hide work that falls due later.
  if (plan.empty() && !deferred && !news) {
    quiet_plans_->Remember(key, local, remote.digest(), folder.local_path);
  } else {
    quiet_plans_->Forget(key);
  }
  return plan;
}

// Drops uploads that the peer is expected to fetch on its own and returns true if any were
// dropped, which makes planFor plan again next time. Push deletes and push renames stay in the
// plan. Without a peer_pulls callback, or when it answers false, the plan is left as it is.
bool Engine::leaveToPeer(std::vector<SyncOp>& plan, const core::Folder& folder) {
  if (!options_.peer_pulls || !options_.peer_pulls()) return false;
  const std::string key = PeerViews::Key(peer_id_, folder.id);
  const auto still_pulling = [&] {
    return stats_.PeerPulling(peer_id_, folder.id, options_.pull_grace, options_.pull_limit);
  };
  size_t left = 0;
  std::erase_if(plan, [&](const SyncOp& op) {
    if (op.action != SyncAction::kUpload) return false;
    // A refusal here means the wait is over: the upload stays in the plan and this node pushes the
    // item itself.
    if (!peer_views_->LeaveToPull(key, op.local_meta, options_.pull_grace, still_pulling)) {
      logger::Info(kTag, "'%s' was not fetched by %s; pushing it", op.relative_path, peer_name_);
      return false;
    }
    ++left;
    return true;
  });
  if (left > 0) {
    logger::Info(kTag, "Leaving %d new or changed items of '%s' for %s to fetch", left,
                 folder.label, peer_name_);
  }
  return left > 0;
}

Result<RemoteIndex> Engine::exchangeMetadata(const core::FolderID& /*folder_id*/,
                                             const core::FolderID& remote_folder_id,
                                             const SharedIndex& local_index) {
  return client_.ExchangeIndex(remote_folder_id, local_index, options_.exchange_timeout);
}

// Decides in two passes. The remote pass settles paths that are live on both sides, live on the
// peer only, or deleted by the peer. The local pass adds what starts here: paths the peer lacks,
// local deletions, and files newer than the peer's deletion. The two use opposite conditions for
// the same pair, so a path does not get both a delete and an upload. `deferred` may be null; it is
// set to true when a cooldown held something back and is otherwise left untouched.
std::vector<SyncOp> Engine::computeSyncPlan(const Index& local_index, const Index& remote_index,
                                            const core::Folder& folder, bool* deferred) {
  const auto defer = [&] {
    if (deferred != nullptr) *deferred = true;
  };
  const fs::path root(folder.local_path);
  // Local copy sources by content hash: the first live file of the index (in its order) that is
  // a regular file on disk. Built on the first new remote file, and only files whose hash is
  // asked for are looked at on disk, so a plan with nothing new stats nothing.
  std::unordered_map<std::string, std::vector<const std::string*>> local_candidates;
  bool candidates_built = false;
  std::unordered_map<std::string, const std::string*> local_by_hash;  // nullptr: none on disk
  const auto localSource = [&](const std::string& hash) -> const std::string* {
    if (!candidates_built) {
      candidates_built = true;
      for (const auto& [path, l] : local_index) {
        if (!l.is_deleted && !l.is_directory) local_candidates[l.version_hash].push_back(&path);
      }
    }
    // The entry is made before the search, so a hash without a usable file stays nullptr and the
    // disk is not searched for it again.
    auto [known, inserted] = local_by_hash.try_emplace(hash, nullptr);
    if (!inserted) return known->second;
    if (auto it = local_candidates.find(hash); it != local_candidates.end()) {
      for (const std::string* path : it->second) {
        if (isRegularFile(root / *path)) {
          known->second = path;
          break;
        }
      }
    }
    return known->second;
  };
  // Remote files by content hash, for rename detection; built when a local file is missing
  // on the remote.
  std::optional<std::unordered_map<std::string, std::string>> remote_by_hash;
  const auto remoteByHash = [&]() -> const std::unordered_map<std::string, std::string>& {
    if (!remote_by_hash) {
      remote_by_hash.emplace();
      for (const auto& [path, r] : remote_index) {
        // Paths that leave the root are skipped, because a match found here becomes the source
        // path of a push rename. When several paths share a hash, the first one met is kept.
        if (r.is_deleted || r.is_directory || !IsConfinedPath(root, path)) continue;
        remote_by_hash->emplace(r.version_hash, path);
      }
    }
    return *remote_by_hash;
  };

  std::vector<SyncOp> plan;
  // The reference points into `plan` and is invalid after the next add, so callers fill in the
  // operation at once.
  const auto add = [&](SyncAction action, const std::string& path, std::string reason) -> SyncOp& {
    SyncOp& op = plan.emplace_back();
    op.action = action;
    op.relative_path = path;
    op.reason = std::move(reason);
    return op;
  };

  LatestFileBelow local_files(local_index);
  LatestFileBelow remote_files(remote_index);

  // Remote pass.
  const std::optional<std::string> private_rel = indexing::PrivateDirIn(root, options_.private_dir);
  for (const auto& [path, r] : remote_index) {
    // The peer chooses these paths, and later steps join them to the root to write and delete, so
    // one that leaves the root or enters the private directory gets no operation in this pass.
    if (!IsConfinedPath(root, path) ||
        (private_rel && indexing::IsPrivatePath(path, *private_rel))) {
      logger::Warn(kTag, "Ignoring unsafe path '%s' in the index of %s", path, peer_name_);
      continue;
    }
    auto it = local_index.find(path);
    const core::FileMetadata* l = it == local_index.end() ? nullptr : &it->second;
    if (r.is_deleted) {
      // A file is deleted only by a strictly newer tombstone. With both at 100 nothing is planned
      // here, nor in the local pass, whose restoring upload needs a strictly newer file.
      if (l != nullptr && !l->is_deleted &&
          (l->is_directory ? !local_files.OutweighsDeletion(path, r.modified)
                           : r.modified > l->modified)) {
        add(SyncAction::kDelete, path, "Remote deletion is newer").remote_meta = r;
      }
      continue;
    }
    if (l != nullptr && !l->is_deleted) {
      // Equal content needs no transfer, even when the times differ.
      if (l->version_hash == r.version_hash) continue;
      if (r.modified > l->modified) {
        if (stats_.IsPathInCooldown(folder.id, path, r.version_hash)) {
          logger::Debug(kTag, "Skipping download of '%s' - path is in cooldown (hash mismatch)",
                        path);
          defer();
        } else {
          add(SyncAction::kDownload, path, "Remote is newer").remote_meta = r;
        }
      } else if (l->modified > r.modified) {
        add(SyncAction::kUpload, path, "Local is newer (active push)").local_meta = *l;
      } else {
        // Same time, different content: neither side is newer, so resolveConflict picks by hash
        // and needs the metadata of both.
        SyncOp& op = add(SyncAction::kConflict, path, "Simultaneous edit");
        op.remote_meta = r;
        op.local_meta = *l;
      }
      continue;
    }
    // A local tombstone holds only when it is strictly newer. Tombstone 200 against a remote file
    // at 150 skips the download, and the local pass pushes the deletion; against a file at 200 the
    // path goes on to the new-item rule.
    if (l != nullptr) {  // a local tombstone
      if (r.is_directory ? !remote_files.OutweighsDeletion(path, l->modified)
                         : l->modified > r.modified) {
        logger::Debug(kTag,
                      "Skipping download of '%s' - local deletion is newer (local: %s, remote: %s)",
                      path, FormatLogTime(l->modified, false), FormatLogTime(r.modified, true));
        continue;
      }
      logger::Debug(kTag, "Will download '%s' - remote is newer than local deletion", path);
    }
    // New-item rule.
    if (!r.is_directory) {
      // Content already on this disk is copied instead of fetched. This comes before the cooldown
      // check, which therefore holds back downloads but not local copies.
      const std::string* source = localSource(r.version_hash);
      if (source != nullptr && IsConfinedPath(root, *source)) {
        SyncOp& op = add(SyncAction::kLocalCopy, path, "Local copy detected");
        op.remote_meta = r;
        op.local_source = *source;
        continue;
      }
    }
    if (stats_.IsPathInCooldown(folder.id, path, r.version_hash)) {
      logger::Debug(kTag, "Skipping download of '%s' - path is in cooldown", path);
      defer();
      continue;
    }
    add(SyncAction::kDownload, path, "New file").remote_meta = r;
  }

  // Local pass.
  for (const auto& [path, l] : local_index) {
    auto it = remote_index.find(path);
    const core::FileMetadata* r = it == remote_index.end() ? nullptr : &it->second;
    if (l.is_deleted) {
      // The peer has no row for the path, so there is nothing to delete there.
      if (r == nullptr) {
        logger::Debug(kTag, "Local tombstone '%s' - remote doesn't have this file", path);
      } else if (!r->is_deleted) {
        // The exact opposite of the remote pass's rule for taking the file back, so a path is
        // either brought here or deleted there, not both.
        if (r->is_directory ? !remote_files.OutweighsDeletion(path, l.modified)
                            : l.modified > r->modified) {
          logger::Info(kTag, "Generating push_delete for '%s' (local: %s, remote: %s)", path,
                       FormatLogTime(l.modified, false), FormatLogTime(r->modified, true));
          add(SyncAction::kPushDelete, path, "Local deletion (active push)").local_meta = l;
        } else {
          logger::Debug(kTag,
                        "Skipping push_delete for '%s' - remote is newer (local: %s, remote: %s)",
                        path, FormatLogTime(l.modified, false), FormatLogTime(r->modified, true));
        }
      }
      continue;
    }
    if (r == nullptr) {
      if (!l.is_directory) {
        const auto& by_hash = remoteByHash();
        auto moved = by_hash.find(l.version_hash);
        if (moved != by_hash.end()) {
          auto there = local_index.find(moved->second);
          // It is a rename only if the peer's path is not live here. With "a" and "b" both live
          // locally and only "a" on the peer, "b" is a copy and is uploaded; with "a" gone, "b" is
          // pushed as a rename of "a".
          if (there == local_index.end() || there->second.is_deleted) {
            logger::Info(kTag, "Detected rename: '%s' -> '%s' (hash %s already on remote)",
                         moved->second, path, ShortHash(l.version_hash));
            SyncOp& op = add(SyncAction::kPushRename, path, "Rename from " + moved->second);
            op.local_meta = l;
            op.local_source = moved->second;
            continue;
          }
        }
      }
      logger::Debug(kTag, "Uploading '%s' (hash: %s) - NOT in remoteByHash (len=%d)", path,
                    ShortHash(l.version_hash), remoteByHash().size());
      add(SyncAction::kUpload, path, "New local file (active push)").local_meta = l;
      continue;
    }
    // The counterpart of the remote pass's delete rule. Paths live on both sides were settled
    // there and fall through without an operation.
    if (r->is_deleted && (l.is_directory ? local_files.OutweighsDeletion(path, r->modified)
                                         : l.modified > r->modified)) {
      add(SyncAction::kUpload, path, "Restoring deleted file (local is newer)").local_meta = l;
    }
  }
  return plan;
}

// Runs resumable downloads, then other work, then deletions; each phase ends before the next
// begins. Deletions come last because a local copy may read a file that the same plan deletes:
// when the peer renamed "a" to "b", "b" is copied from the local "a" before "a" goes.
void Engine::executePlan(const std::vector<SyncOp>& plan, const core::Folder& folder) {
  std::vector<SyncOp> resume, work, deletions;
  const fs::path root(folder.local_path);
  // Lives until the function returns, so the folder's progress covers all three phases.
  FolderDownloadsScope progress(stats_, folder.id, plan);
  for (const auto& op : plan) {
    // A download whose temporary file is still there goes first, ahead of those starting afresh.
    if (op.action == SyncAction::kDownload &&
        Exists(fs::path((root / op.relative_path).string() + util::kTempSuffix))) {
      logger::Debug(kTag, "Prioritizing '%s' - existing temp file found", op.relative_path);
      resume.push_back(op);
    } else if (op.action == SyncAction::kDelete || op.action == SyncAction::kPushDelete) {
      deletions.push_back(op);
    } else {
      work.push_back(op);
    }
  }
  // Entries inside a directory go before the directory itself.
  std::stable_sort(deletions.begin(), deletions.end(), [](const SyncOp& a, const SyncOp& b) {
    return depth(a.relative_path) > depth(b.relative_path);
  });
  if (!resume.empty()) {
    logger::Info(kTag, "Phase 1: Resuming %d partial downloads (temp files exist)", resume.size());
    executeOpsParallel(resume, folder);
  }
  if (!work.empty()) {
    logger::Info(kTag, "Phase 2: Executing %d sync operations (create/update)", work.size());
    executeOpsParallel(work, folder);
  }
  if (!deletions.empty()) {
    logger::Info(kTag, "Phase 3: Executing %d deletion operations", deletions.size());
    executeOpsParallel(deletions, folder);
  }
}

void Engine::executeOpsParallel(const std::vector<SyncOp>& ops, const core::Folder& folder) {
  // Each worker takes a unit of the peer's semaphore, then the next operation in plan order, so
  // operations start in that order and never more talk to the peer at once than the semaphore
  // allows (across all engines of the peer). A download gives its unit back as soon as the
  // peer's data has arrived: flushing, verifying and moving it into place overlap the next
  // downloads, which is why there are more workers than units. For many small files that local
  // work (a flush each) is what takes the time, and flushes running side by side share the
  // disk's journal commits. A worker goes straight on to the next operation; no thread hands
  // operations over, and a phase of thousands of operations starts only a few threads.
  std::mutex mu;
  size_t next = 0;  // guarded by mu
  const auto work = [&] {
    while (true) {
      download_semaphore_.Acquire();
      bool held = true;
      // May be called twice: a download calls it through `fetched` once its data is in, and the
      // end of the loop calls it again. The exchange makes the second call do nothing, as a unit
      // released twice would let one operation too many reach the peer.
      const auto release = [&] {
        if (std::exchange(held, false)) download_semaphore_.Release();
      };
      const SyncOp* op = nullptr;
      {
        std::lock_guard lock(mu);
        if (next < ops.size()) op = &ops[next++];
      }
      if (op == nullptr) {
        release();
        return;
      }
      Status result;
      // An exception leaving a thread's function would terminate the process, so it becomes a
      // failed result and the worker carries on.
      try {
        result = runOp(*op, folder, release);
      } catch (const std::exception& e) {
        result = Error::Unknown(e.what());
      }
      if (!result) {
        const std::string& message = result.error().message();
        // Adds a plainer hint to the log; the failure is still reported below like any other.
        if (result.error().Is(ErrorCode::kReadOnly)) {
          logger::Error(kTag,
                        "CRITICAL: Disk appears to be Read-Only. Please check OS mount "
                        "permissions for %s",
                        folder.local_path);
        }
        logger::Error(kTag, "Op failed for %s: %s", op->relative_path, message);
        stats_.ReportError(folder.id, peer_name_,
                           fmt::format("{}: {}", op->relative_path, message));
        stats_.ReportSyncFailure(folder.id, op->relative_path);
      } else {
        stats_.ReportSyncSuccess(folder.id, op->relative_path);
      }
      release();
    }
  };
  // With a capacity of 4 and 8 finishing workers, 100 operations get 12 workers and 3 operations
  // get 3. A capacity below 1 counts as 1.
  const size_t count =
      std::min(ops.size(), static_cast<size_t>(std::max(download_semaphore_.capacity(), 1)) +
                               options_.finishing_workers);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (size_t i = 1; i < count; ++i) workers.emplace_back(work);
  work();  // the calling task is one of the workers
  // The workers use `ops`, `folder`, `mu` and `next` by reference, so they must all finish before
  // this returns. This is also what keeps the phases of executePlan apart.
  for (auto& worker : workers) worker.join();
}

// Carries out one operation. `fetched` reaches only plain downloads and the download that replaces
// a local copy; the other operations keep their semaphore unit until they finish.
Status Engine::runOp(const SyncOp& op, const core::Folder& folder, const FetchedFn& fetched) {
  switch (op.action) {
    case SyncAction::kDelete:
      return performDelete(op.relative_path, op.remote_meta, folder);
    case SyncAction::kUpload:
      return holds(transfer_.PushFile(op.local_meta, folder), op.local_meta, folder);
    case SyncAction::kConflict:
      return resolveConflict(op.remote_meta, op.local_meta, folder);
    case SyncAction::kDownload:
      return transfer_.SyncFile(op.remote_meta, folder, nullptr, fetched);
    case SyncAction::kLocalCopy: {
      Status copied = performLocalCopy(op.local_source, op.relative_path, op.remote_meta, folder);
      // A source that has gone or no longer matches its hash only means the shortcut failed, so
      // the file is fetched from the peer. Other errors are returned as they are.
      if (copied) return copied;
      if (copied.error().Is(ErrorCode::kNotFound)) {
        logger::Info(kTag, "Local copy source '%s' missing, falling back to download for '%s'",
                     op.local_source, op.relative_path);
      } else if (copied.error().Is(ErrorCode::kChanged)) {
        logger::Info(kTag, "Local copy source '%s' changed, falling back to download for '%s'",
                     op.local_source, op.relative_path);
      } else {
        return copied;
      }
      return transfer_.SyncFile(op.remote_meta, folder, nullptr, fetched);
    }
    case SyncAction::kPushDelete:
      return holds(transfer_.PushDelete(op.local_meta, folder), op.local_meta, folder);
    case SyncAction::kPushRename:
      return holds(transfer_.PushRename(op.local_meta, op.local_source, folder), op.local_meta,
                   folder);
  }
  return OkStatus();
}

// After a successful push, notes that the peer now has this version, so an index the peer sent
// before the push does not make planFor repeat it. A failed push is passed on and leaves the view
// unchanged.
Status Engine::holds(Status pushed, const core::FileMetadata& local, const core::Folder& folder) {
  if (pushed) peer_views_->Holds(PeerViews::Key(peer_id_, folder.id), local);
  return pushed;
}

// Records the peer's deletion, removes what it covers on disk, and puts the old index row back if
// something had to stay.
Status Engine::performDelete(const std::string& relative_path, const core::FileMetadata& remote,
                             const core::Folder& folder) {
  // What this node knew before the deletion decides what the deletion may remove.
  auto known = LoadKnownEntries(db_, folder.id, relative_path);
  if (!known) return known.error();
  // Must follow the load: rows read after this would show the path as deleted, and a file whose
  // row is a tombstone is kept. If it fails, nothing on disk has been touched.
  LORVANE_RETURN_IF_ERROR(
      db_.MarkDeleted(folder.id, relative_path, remote.modified, remote.version_hash));
  const fs::path target = fs::path(folder.local_path) / relative_path;
  DeletionOutcome outcome = ApplyPeerDeletion(target, relative_path, remote.modified, *known);
  if (!outcome.target_gone) {
    // Something under the path is newer than the deletion or unknown to the peer: the index keeps
    // describing what is on disk instead of announcing a deletion that did not happen.
    if (auto restored = RestoreIndexRow(db_, folder.id, relative_path, *known); !restored) {
      logger::Error(kTag, "Failed to restore the index row of %s: %s", relative_path,
                    restored.error().message());
    }
  }
  // Checked after the row is restored, so a removal error also leaves the index describing what
  // remains. Entries that were merely kept are no error, and the operation then counts as a
  // success.
  if (!outcome.first_error) return outcome.first_error;
  if (outcome.kept > 0) {
    logger::Info(kTag,
                 "Kept %d entries under '%s' that changed after the deletion or were "
                 "unknown to %s",
                 outcome.kept, relative_path, peer_name_);
  }
  if (outcome.target_gone) logger::Info(kTag, "Deleted '%s' (synced from peer)", relative_path);
  return OkStatus();
}

// Makes `relative_path` from a local file with the same content, without the peer. The bytes are
// hashed as they are copied and must match the peer's hash before the file takes its name.
// kChanged tells runOp to download instead.
Status Engine::performLocalCopy(const std::string& source_path, const std::string& relative_path,
                                const core::FileMetadata& remote, const core::Folder& folder) {
  const fs::path root(folder.local_path);
  if (!IsConfinedPath(root, source_path) || !IsConfinedPath(root, relative_path)) {
    return Error(ErrorCode::kPermissionDenied, "invalid path");
  }
  const fs::path source = root / source_path;
  const fs::path target = root / relative_path;
  // Next to the target, so the final rename stays within one directory and replaces an existing
  // file in a single step.
  const fs::path temp(target.string() + util::kTempSuffix);
  LORVANE_RETURN_IF_ERROR(MakeDirectories(target.parent_path(), 0755));
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since planning; it does
  // not affect reads of a regular file.
  auto in = OpenFile(source, O_RDONLY | O_NONBLOCK);
  if (!in) return in.error();
  // The copy goes through a temporary file renamed into place only once complete and checked,
  // so a crash never leaves a partial file that would be indexed as a newer version.
  auto out = OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return out.error();
  const auto fail = [&](Error error) -> Status {
    (void)out->Close();
    ::unlink(temp.c_str());
    return error;
  };
  Sha256 hasher;
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  int64_t offset = 0;
  while (true) {
    auto n = ReadSome(in->get(), buf.get(), kCopyBufferSize, source);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.get(), *n);
    if (auto written = WriteAt(out->get(), chunk, offset, temp); !written) {
      return fail(written.error());
    }
    hasher.Update(chunk);
    offset += static_cast<int64_t>(*n);
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (auto synced = SyncFd(out->get(), temp); !synced) return fail(synced.error());
  if (auto closed = out->Close(); !closed) return fail(closed.error());
  const std::string hash = hasher.FinalHex();
  // The hash covers the bytes just written, not the index row, so a source edited since it was
  // indexed, or while it was being read, is caught here.
  if (hash != remote.version_hash) {
    return fail(Error(
        ErrorCode::kChanged,
        fmt::format("local copy source changed: expected {}, got {}", remote.version_hash, hash)));
  }
  (void)SetTimesAndMode(temp, remote.modified, remote.file_mode);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error error = Error::FromErrno("rename " + temp.string(), target.string());
    ::unlink(temp.c_str());
    return error;
  }
  // The file is already in place, so an index failure is logged and the copy still counts as done.
  if (auto indexed = db_.UpdateFile(folder.id, relative_path, remote.size, remote.modified,
                                    remote.version_hash, false, remote.file_mode);
      !indexed) {
    logger::Error(kTag, "Failed to index %s: %s", relative_path, indexed.error().message());
  }
  // Registered like a download, so the path gets its cooldown.
  const std::string transfer_id = fmt::format("{}-{}-copy", folder.id, relative_path);
  stats_.RegisterTransfer(transfer_id, TransferType::kDownload, relative_path, folder.id,
                          folder.label, peer_id_, peer_name_, remote.size);
  stats_.SetTransferVersion(transfer_id, remote.version_hash);
  stats_.CompleteTransferWithStatus(transfer_id, true, "");
  return OkStatus();
}

Status Engine::resolveConflict(const core::FileMetadata& remote, const core::FileMetadata& local,
                               const core::Folder& folder) {
  // Both sides resolve the same pair at once; the greater hash keeps the name on both, so the
  // two resolutions agree instead of swapping the versions.
  if (!local.version_hash.empty() && local.version_hash > remote.version_hash) {
    logger::Info(kTag, "Conflict for '%s': local version kept, %s moves its version aside",
                 remote.relative_path, peer_name_);
    return OkStatus();
  }
  const fs::path path = fs::path(folder.local_path) / remote.relative_path;
  const std::string conflict_path = ConflictCopyName(path.string(), peer_name_, now());
  // The peer's version is fetched and verified first; the local file moves aside only then, so
  // a failed download leaves it where it was.
  return transfer_.SyncFile(remote, folder, [&]() -> Status {
    if (::rename(path.c_str(), conflict_path.c_str()) != 0) {
      return Error::FromErrno("rename " + path.string(), conflict_path)
          .Wrap("failed to rename conflict");
    }
    logger::Warn(kTag, "Conflict detected for '%s'. Local moved to %s", remote.relative_path,
                 fs::path(conflict_path).filename().string());
    struct stat st {};
    // Serves the log only: if stat fails, the details are left out and the conflict is still
    // resolved.
    if (::stat(conflict_path.c_str(), &st) == 0) {
      const core::Time moved_time = core::Time(std::chrono::seconds(st.st_mtim.tv_sec)) +
                                    std::chrono::duration_cast<core::Time::duration>(
                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      logger::Warn(kTag,
                   "Conflict Details - Remote: Hash=%s, Size=%d, Mod=%s | Local (moved): Hash=?, "
                   "Size=%d, Mod=%s",
                   ShortHash(remote.version_hash), remote.size,
                   FormatLogTime(remote.modified, true), static_cast<int64_t>(st.st_size),
                   FormatLogTime(moved_time, false));
    }
    return OkStatus();
  });
}

}  // namespace lorvane::sync
