#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/signature.h"
#include "core/error.h"
#include "core/types.h"
#include "sync/plan.h"

namespace lorvane::sync {

// A call timeout; kNoDeadline leaves the call without one.
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kNoDeadline{0};

// The in-band answer of PushBlocks, PushDelete and PushRename.
struct CallResult {
  bool success = false;
  std::string error_message;
};

// One piece of a pushed file; every piece repeats the file's metadata.
struct PushPiece {
  core::FolderID folder_id;
  std::string relative_path;
  std::string version_hash;
  int64_t total_size = 0;
  core::Time modified{};
  uint32_t file_mode = 0;
  bool is_directory = false;
  int64_t offset = 0;
  std::string_view data;
  bool is_final = false;
};

// Bytes a peer sent, in one or more pieces that stay valid while the object (or a copy of it)
// lives: a received message's data is handed on where it landed, without being gathered.
class PeerBytes {
 public:
  PeerBytes() = default;
  // One piece holding `bytes`.
  PeerBytes(std::string bytes);  // NOLINT(google-explicit-constructor): a string is such bytes
  PeerBytes(const char* bytes) : PeerBytes(std::string(bytes)) {}  // NOLINT: as above
  // `pieces`, kept valid by `owner`.
  PeerBytes(std::vector<std::string_view> pieces, std::shared_ptr<const void> owner);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string_view>& pieces() const { return pieces_; }
  void AppendTo(std::string& out) const;

 private:
  std::vector<std::string_view> pieces_;
  std::shared_ptr<const void> owner_;
  size_t size_ = 0;
};

// One message of a RequestBlocks answer.
struct BlockData {
  int32_t index = 0;
  PeerBytes data;
  bool success = false;
  std::string error_message;
};

// An open PushBlocks call: write the pieces, then Finish once for the peer's answer.
class PushStream {
 public:
  virtual ~PushStream() = default;
  // False when the call has broken; Finish then tells why.
  virtual bool Write(const PushPiece& piece) = 0;
  // Half-closes and reads the answer.
  virtual Result<CallResult> Finish() = 0;
};

// The calls the sync engine makes on one peer's service, in plain records. Failed calls come
// back as errors ("rpc error: code = <Name> desc = <text>" from the network client).
// Implementations are thread-safe: the engine runs several calls at once.
class IPeerClient {
 public:
  virtual ~IPeerClient() = default;

  // Sends this node's whole index of a folder (under the peer's id for it) and returns the
  // peer's entries by relative path (a later entry for a path replaces an earlier one).
  virtual Result<RemoteIndex> ExchangeIndex(const core::FolderID& folder_id,
                                            const SharedIndex& files, Timeout timeout) = 0;
  // The peer's block signatures of a file, in file order (index = position).
  virtual Result<std::vector<blocks::BlockSignature>> GetBlockList(const core::FolderID& folder_id,
                                                                   const std::string& relative_path,
                                                                   const std::string& version_hash,
                                                                   Timeout timeout) = 0;
  // Requests blocks (or the whole file with {-1}) and hands every message to `on_block` as it
  // arrives; an error from `on_block` cancels the call and is returned.
  virtual Status RequestBlocks(const core::FolderID& folder_id, const std::string& relative_path,
                               const std::vector<int32_t>& block_indices,
                               const std::function<Status(BlockData&)>& on_block,
                               Timeout timeout) = 0;
  // Opens a PushBlocks call; null when it cannot be opened.
  virtual std::unique_ptr<PushStream> PushBlocks(Timeout timeout) = 0;
  virtual Result<CallResult> PushDelete(const core::FolderID& folder_id,
                                        const std::string& relative_path, core::Time deleted_at,
                                        const std::string& version_hash, Timeout timeout) = 0;
  virtual Result<CallResult> PushRename(const core::FolderID& folder_id,
                                        const std::string& source_path,
                                        const std::string& destination_path, core::Time modified,
                                        uint32_t file_mode, Timeout timeout) = 0;
};

}  // namespace lorvane::sync
