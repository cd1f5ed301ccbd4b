#pragma once

// An in-process peer for the engine's tests: serves an index and files from a directory through
// the engine's client interface and records what it is asked.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "blocks/signature.h"
#include "sync/peer_client.h"
#include "sync/plan.h"

namespace lorvane::sync::testing {

// The file time, in seconds since the epoch, that the engine's test cases are built around.
inline constexpr int64_t T = 1700000000;

struct RecordedPiece {
  PushPiece meta;  // `data` not kept here
  std::string data;
};

class FakePeer : public IPeerClient {
 public:
  explicit FakePeer(std::filesystem::path root) : root_(std::move(root)) {}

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

  std::vector<std::string> Calls();
  std::vector<RecordedPiece> Pieces();
  int MaxConcurrent();

  // The index ExchangeIndex answers with.
  std::vector<core::FileMetadata> index;
  // When set, RequestBlocks sends these messages instead of the file's content.
  std::vector<BlockData> scripted;
  // The in-band answer of PushDelete, PushRename and PushBlocks.
  CallResult answer{true, ""};
  // Each RequestBlocks waits (up to a deadline) until this many calls run at once.
  int rendezvous = 0;

 private:
  void record(std::string call);
  std::filesystem::path root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;     // guarded by mu_
  std::vector<RecordedPiece> pieces_;  // guarded by mu_
  int active_ = 0;                     // guarded by mu_
  int max_active_ = 0;                 // guarded by mu_
};

}  // namespace lorvane::sync::testing
