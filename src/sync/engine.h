#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"
#include "sync/peer_client.h"
#include "sync/peer_view.h"
#include "sync/plan.h"
#include "sync/semaphore.h"
#include "sync/stats.h"
#include "sync/transfer.h"

namespace lorvane::sync {

// The inputs of the last plan per peer and folder when that plan had nothing to do (and put
// nothing off), so that the same inputs are not planned again entry by entry: two connected
// nodes exchange whole indexes every few seconds, and nearly always they already agree. Shared
// by the engines of a node, which come and go with each sync; thread-safe.
class QuietPlans {
 public:
  // Whether the last plan for `key` was quiet with these very inputs: the same snapshot of the
  // local index (not merely an equal one), a remote index with this digest, the same root.
  bool Same(const std::string& key, const SharedIndex& local, uint64_t remote_digest,
            const std::string& root);
  void Remember(const std::string& key, const SharedIndex& local, uint64_t remote_digest,
                const std::string& root);
  void Forget(const std::string& key);

 private:
  struct Inputs {
    std::weak_ptr<const Index> local;
    uint64_t remote_digest = 0;
    std::string root;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Inputs> inputs_;  // guarded by mu_
};

// Deadlines and seams of an engine; the defaults are the production values.
struct EngineOptions {
  // One deadline for the whole index exchange.
  Timeout exchange_timeout = std::chrono::seconds(30);
  TransferOptions transfer;
  // Local time used in conflict copy names; the system clock when empty.
  std::function<core::Time()> now;
  // Shared with the node's other engines; an engine without one keeps its own.
  std::shared_ptr<QuietPlans> quiet_plans;
  // The node's configuration directory: a peer's entries that would land in it are ignored.
  std::filesystem::path private_dir;
  // Shared with the node's other engines; an engine without one keeps its own.
  std::shared_ptr<PeerViews> peer_views;
  // Whether the peer pulls from this node by itself: it holds its own connection to this node
  // and plans with the indexes this node sends. Then new and changed files are left to its
  // pull, which fetches only the blocks it lacks, instead of being pushed whole as well. Never
  // when empty.
  std::function<bool()> peer_pulls;
  // How long a file left to the peer's pull waits for it before the next plan pushes it anyway,
  // unless the peer is still downloading from this node (see StatsTracker::PeerPulling).
  std::chrono::milliseconds pull_grace = std::chrono::seconds(10);
  // How long a peer that fetched from this node and has sent no index since counts as still
  // downloading after its last fetch ended (it may be completing a changed large file from the
  // blocks it already holds); the peer's next index ends that at once.
  std::chrono::milliseconds pull_limit = std::chrono::minutes(5);
  // Operations that may be past their download unit at once: flushing, verifying and moving
  // files into place while the next downloads run.
  size_t finishing_workers = 8;
};

// Synchronises folders with one peer: exchanges indexes, plans what makes both sides converge
// and executes the plan (downloads, pushes, deletions, local copies, conflicts). The peer
// manager creates one per peer connection; `db`, `client`, `stats` and `download_semaphore` must
// outlive it. StartSync and ProcessRemoteIndex may be called from any thread; they run one at a
// time per engine.
class Engine {
 public:
  Engine(state::DB& db, IPeerClient& client, StatsTracker& stats, core::PeerID peer_id,
         std::string peer_name, Semaphore& download_semaphore, EngineOptions options = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Active sync of one local folder: sends the local index under `remote_folder_id` (the peer's
  // id of the folder), plans with the peer's answer and executes the plan. Failures are logged
  // and reported to the statistics.
  void StartSync(const core::FolderID& remote_folder_id, const core::Folder& folder);

  // Passive sync with an index the peer sent to this node's server. Fails only when the local
  // index cannot be read, or the peer's cannot. With `arrival` (from IndexArrived when the index
  // came), an index older than one that arrived since is dropped unplanned.
  Status ProcessRemoteIndex(RemoteIndex remote, const core::Folder& folder,
                            std::optional<uint64_t> arrival = std::nullopt);
  // Numbers an index of the peer for the local folder `folder_id` as it arrives.
  uint64_t IndexArrived(const core::FolderID& folder_id);

  // The peer's index of the folder, in exchange for the local one.
  Result<RemoteIndex> exchangeMetadata(const core::FolderID& folder_id,
                                       const core::FolderID& remote_folder_id,
                                       const SharedIndex& local_index);

  // The operations that make both sides converge: the remote pass, then the local pass. Remote
  // paths (and local copy sources) that leave the folder are left out. `*deferred` (when given)
  // is set when an operation was left out only for now, because its path is in cooldown.
  std::vector<SyncOp> computeSyncPlan(const Index& local_index, const Index& remote_index,
                                      const core::Folder& folder, bool* deferred = nullptr);

  // Runs a plan in three phases: resumable downloads, then creations and updates, then
  // deletions (deepest path first). Returns when every operation has finished.
  void executePlan(const std::vector<SyncOp>& plan, const core::Folder& folder);

  Status performDelete(const std::string& relative_path, const core::FileMetadata& remote,
                       const core::Folder& folder);
  Status performLocalCopy(const std::string& source_path, const std::string& relative_path,
                          const core::FileMetadata& remote, const core::Folder& folder);
  Status resolveConflict(const core::FileMetadata& remote, const core::FileMetadata& local,
                         const core::Folder& folder);

  TransferManager& transfer() { return transfer_; }
  const core::PeerID& peer_id() const { return peer_id_; }
  const std::string& peer_name() const { return peer_name_; }

 private:
  // computeSyncPlan, except that inputs which gave a quiet plan last time (see QuietPlans) give
  // an empty one at once, without reading the remote entries.
  Result<std::vector<SyncOp>> planFor(const SharedIndex& local, RemoteIndex& remote,
                                      const core::Folder& folder);
  // Takes the uploads the peer will pull by itself out of the plan; true when it took any.
  bool leaveToPeer(std::vector<SyncOp>& plan, const core::Folder& folder);
  void executeOpsParallel(const std::vector<SyncOp>& ops, const core::Folder& folder);
  // `fetched` gives the operation's download unit back early (see executeOpsParallel).
  Status runOp(const SyncOp& op, const core::Folder& folder, const FetchedFn& fetched);
  // A push of `local` that succeeded leaves the peer holding it (see PeerViews).
  Status holds(Status pushed, const core::FileMetadata& local, const core::Folder& folder);
  core::Time now() const;

  state::DB& db_;
  IPeerClient& client_;
  StatsTracker& stats_;
  const core::PeerID peer_id_;
  const std::string peer_name_;
  const EngineOptions options_;
  TransferManager transfer_;
  Semaphore& download_semaphore_;
  // Serialises StartSync and ProcessRemoteIndex, held while their plan executes.
  std::mutex sync_mu_;
  const std::shared_ptr<QuietPlans> quiet_plans_;
  const std::shared_ptr<PeerViews> peer_views_;
};

}  // namespace lorvane::sync
