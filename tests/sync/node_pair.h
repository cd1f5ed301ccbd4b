#pragma once

// Two sync nodes in one process: each with its own database, folder, statistics, scanner and
// peer server over TLS on 127.0.0.1, and an engine on a real client of the other's server. Used by
// the convergence tests and by the transfer benchmarks; free of test-framework code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/types.h"
#include "indexing/scanner.h"
#include "p2p/client.h"
#include "p2p/server.h"
#include "state/db.h"
#include "sync/engine.h"
#include "sync/peer_client.h"
#include "sync/semaphore.h"
#include "sync/stats.h"
#include "util/path_claims.h"
#include "util/tcp_listener.h"

namespace lorvane::sync::testing {

// The engine's view of the network client, with counters and fault injection for tests.
class CountingClient : public IPeerClient {
 public:
  explicit CountingClient(IPeerClient& inner) : inner_(inner) {}

  Result<RemoteIndex> ExchangeIndex(const core::FolderID& folder_id, const SharedIndex& files,
                                    Timeout timeout) override;
  Result<std::vector<blocks::BlockSignature>> GetBlockList(const core::FolderID& folder_id,
                                                           const std::string& relative_path,
                                                           const std::string& version_hash,
                                                           Timeout timeout) override;
  Status RequestBlocks(const core::FolderID& folder_id, const std::string& relative_path,
                       const std::vector<int32_t>& block_indices,
                       const std::function<Status(BlockData&)>& on_block, Timeout timeout) override;
  std::unique_ptr<PushStream> PushBlocks(Timeout timeout) override;
  Result<CallResult> PushDelete(const core::FolderID& folder_id, const std::string& relative_path,
                                core::Time deleted_at, const std::string& version_hash,
                                Timeout timeout) override;
  Result<CallResult> PushRename(const core::FolderID& folder_id, const std::string& source_path,
                                const std::string& destination_path, core::Time modified,
                                uint32_t file_mode, Timeout timeout) override;

  // Calls in the order made: "exchange", "blocklist <path>", "blocks <path> <n>",
  // "stream <path>", "push", "delete <path>", "rename <src> <dst>".
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Block indices requested in selected-block mode since the last ClearCalls.
  int64_t RequestedBlocks() const { return requested_blocks_; }
  int64_t BlockBytesReceived() const { return block_bytes_; }

  // Entries added to every index the peer answers with.
  std::vector<core::FileMetadata> extra_remote_entries;
  // When >= 0, a RequestBlocks call fails after this many messages ("injected interruption").
  std::atomic<int> fail_after_messages{-1};
  // When set, called on the calling thread with each call as Calls() names it, and with
  // "piece <path>" before each message of a RequestBlocks answer is handed on. Set it before
  // the calls start.
  std::function<void(const std::string& event)> observer;

 private:
  void record(std::string call);
  IPeerClient& inner_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::atomic<int64_t> requested_blocks_{0};
  std::atomic<int64_t> block_bytes_{0};
};

struct NodeOptions {
  int max_downloads = 1;
  // Run the passive plan when the other node sends its index, as the peer manager does.
  bool passive = true;
  // The engine leaves new and changed files to the other node's pull (see EngineOptions).
  bool peer_pulls = false;
  std::chrono::milliseconds pull_grace = std::chrono::seconds(10);
  // Downloads past their unit at once (see EngineOptions); the engine's default when 0.
  size_t finishing_workers = 0;
};

// One node. `clock_skew` moves the statistics' clock (cooldowns) forward.
class Node {
 public:
  Node(const std::filesystem::path& dir, const std::string& name, const core::FolderID& folder_id,
       NodeOptions options);
  ~Node();

  // Pairs with `peer`, shares the folder with it, and connects an engine to its server.
  Status ConnectTo(Node& peer);
  // Full scan of the folder, as the watcher and the periodic reconciliation keep it.
  void Rescan();
  // Active sync with the peer; waits for the passive run it triggers there.
  void SyncWith(Node& peer);
  // Waits until `count` passive runs have finished on this node.
  bool WaitPassive(int64_t count);
  void StopServer();

  std::filesystem::path Path(const std::string& rel) const { return root_ / rel; }
  const std::filesystem::path& root() const { return root_; }

  std::string name;
  core::PeerID id;
  std::string public_key;
  config::Config cfg;
  core::Folder folder;
  std::unique_ptr<state::DB> db;
  std::atomic<int64_t> clock_skew_seconds{0};
  std::unique_ptr<StatsTracker> stats;
  std::unique_ptr<indexing::Scanner> scanner;
  std::unique_ptr<Semaphore> semaphore;
  std::unique_ptr<p2p::PeerClient> net;
  std::unique_ptr<CountingClient> client;
  std::unique_ptr<Engine> engine;
  // Shared by the node's server and its engine's downloads.
  std::shared_ptr<util::PathClaims> claims = std::make_shared<util::PathClaims>();
  int port = 0;

 private:
  std::filesystem::path root_;
  NodeOptions options_;
  p2p::TlsIdentity tls_;
  std::optional<util::TcpListener> listener_;
  std::unique_ptr<p2p::Server> server_;
  std::mutex passive_mu_;
  std::condition_variable passive_cv_;
  int64_t passive_done_ = 0;  // guarded by passive_mu_
};

// The content of every file and the set of directories under `root`, temporary files left out;
// keys are relative paths, directories end in '/'.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// Writes `content` to `path` (creating parents) and sets its modification time.
void WriteWithTime(const std::filesystem::path& path, std::string_view content, int64_t unix_time);

}  // namespace lorvane::sync::testing
