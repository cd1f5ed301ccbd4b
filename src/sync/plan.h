#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace lorvane::sync {

// Operation kinds of a sync plan.
enum class SyncAction {
  kDownload,
  kUpload,
  kDelete,
  kPushDelete,
  kPushRename,
  kConflict,
  kLocalCopy,
};

// The action's name as logs and reports show it ("download", "push_delete", ...).
std::string_view ActionName(SyncAction action);

// One planned operation. Which metadata is set depends on the action: the peer's entry for
// download, delete, conflict and local_copy; the local entry for upload, push_delete,
// push_rename and conflict.
struct SyncOp {
  SyncAction action = SyncAction::kDownload;
  std::string relative_path;
  std::string reason;
  core::FileMetadata remote_meta;
  core::FileMetadata local_meta;
  // The local copy source, or the peer's old path of a rename.
  std::string local_source;
};

// A folder's index keyed by relative path: the local one from the store (whole-second times),
// or the peer's as received (times keep their fraction).
using Index = std::unordered_map<std::string, core::FileMetadata>;
// An index shared without copying; the same pointer again means the very same index.
using SharedIndex = std::shared_ptr<const Index>;

// Whether `kept` was taken from this very index (an equal one does not count).
inline bool SameSnapshot(const std::weak_ptr<const Index>& kept, const SharedIndex& index) {
  return !kept.owner_before(index) && !index.owner_before(kept);
}

// A digest of every entry of an index, whatever the order of the map. Equal indexes give equal
// digests; different ones differ but for a chance of about one in 2^64.
uint64_t IndexDigest(const Index& index);

// A peer's index as it arrived. Its digest tells it from other indexes without reading its
// entries, which are read when first asked for: nearly always the peer sends what it sent
// before, and nothing needs them. Not thread-safe.
class RemoteIndex {
 public:
  using Loader = std::function<Result<Index>()>;
  // Entries at hand; the digest is IndexDigest's.
  RemoteIndex(Index entries);  // NOLINT(google-explicit-constructor): an index is one
  // `size` entries (as sent: a path may come more than once) that `load` reads; `digest`
  // differs for different indexes (but for a chance of about one in 2^64).
  RemoteIndex(uint64_t digest, size_t size, Loader load);

  uint64_t digest() const { return digest_; }
  size_t size() const { return size_; }
  // The entries, read on the first call; the reading's error otherwise.
  Result<const Index*> entries();

 private:
  uint64_t digest_;
  size_t size_;
  Loader load_;
  std::optional<Index> entries_;
};

// The name that keeps the local version of `path` beside the peer's during a conflict:
// "<path without extension>.conflict-<safe peer name>-<YYYYMMDD-HHMMSS local time><extension>".
// The extension is the last element's part from its last '.' on.
std::string ConflictCopyName(const std::string& path, std::string_view peer_name, core::Time now);

// The peer's name with path separators, characters a file name may not hold and control
// characters replaced by '_'.
std::string SafePeerName(std::string_view peer_name);

// A time as "2006-01-02 15:04:05.999999999 -0700 MST": local zone for index times, UTC for the
// peer's; the fraction only when present, trailing zeros dropped.
std::string FormatLogTime(core::Time t, bool utc);

// The first 8 characters of a hash (the whole text when shorter).
std::string ShortHash(std::string_view hash);

}  // namespace lorvane::sync
