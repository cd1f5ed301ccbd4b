#pragma once

// Applying what a peer pushes to this node's disk and index: a file, a directory, a deletion and
// a rename. The peer calls decide who may push what; these functions only do the writing. Error
// messages are the texts the pushing peer is answered with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"
#include "util/file_io.h"

namespace lorvane::sync {

// Makes a pushed directory: kIo "failed to create directory".
Status ApplyPushedDirectory(const std::filesystem::path& target);

// A file a peer pushes, written piece by piece into "<target><kPushTempSuffix>" and renamed to
// `target` only once every announced byte arrived and its hash matches, so the final path never
// holds a partial or wrong file. Every other way out removes the temporary file. Not
// thread-safe; one per push.
class PushedFile {
 public:
  // Makes the target's parent directories ("failed to create parent directory") and checks that
  // the disk has room for `total_size` bytes (kNoSpace "not enough disk space").
  static Status PrepareTarget(const std::filesystem::path& target, int64_t total_size);
  // Creates the temporary file: "failed to create temp file: <cause>".
  static Result<std::unique_ptr<PushedFile>> Create(std::filesystem::path target,
                                                    int64_t total_size);
  ~PushedFile();
  PushedFile(const PushedFile&) = delete;
  PushedFile& operator=(const PushedFile&) = delete;

  // Writes a piece at its offset, within the announced size: kInvalidArgument "piece beyond the
  // announced size", kIo "write failed". Pieces may come in any order.
  Status Write(std::string_view data, int64_t offset);
  // Puts the received bytes on the disk and closes the file: kIo "write failed".
  Status Flush();
  // After Flush: checks that every announced byte came and that the content has `version_hash`,
  // sets times and mode and renames the file into place. Returns its size, for RecordPushedFile.
  Result<int64_t> Complete(const std::string& version_hash, core::Time modified,
                           uint32_t file_mode);

  int64_t received() const { return received_; }
  const std::filesystem::path& target() const { return target_; }

 private:
  PushedFile(std::filesystem::path target, std::filesystem::path temp, util::UniqueFd file,
             int64_t total_size);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  util::UniqueFd file_;
  int64_t total_size_;
  int64_t received_ = 0;
  bool done_ = false;  // renamed into place: nothing to remove
};

// What a pushed version of a file means to this node, judged by what its index records at the
// path. A peer pushes what it believes this node lacks, from an index of this node that may be
// older than the index is now (an exchange made before this node's latest changes), so a push
// must not undo a change this node made since.
enum class PushVerdict {
  kApply,         // newer than what is here, or nothing is here: write it
  kAlreadyHere,   // the index records this content and nothing newer happened on disk:
                  // nothing to write (also when the file was deleted since)
  kDeletedLater,  // deleted here later than the pushed time (recorded, or about to be: the file
                  // left the disk after it was indexed)
  kNewerHere,     // another content here carries a later time (in the index, or on disk not yet
                  // indexed; an unindexed change of the same second is kept too)
  kConflictHere,  // the index records another content of the same second: a conflict, which
                  // planning resolves keeping both; a push must not settle it by overwriting
};

// Judges a push of `version_hash` modified at `modified` to `relative_path` of `folder_id`,
// whose local path is `target`. Errors are those of reading the index.
Result<PushVerdict> JudgePushedVersion(state::DB& db, const core::FolderID& folder_id,
                                       const std::filesystem::path& target,
                                       const std::string& relative_path,
                                       const std::string& version_hash, core::Time modified);

// The answer a pushing peer gets for a verdict other than kApply ("" for kAlreadyHere, which is
// a success).
std::string RefusalText(PushVerdict verdict);

// Records a file a peer's push put in place in `folder_id`'s index; a failure is logged, as the
// file is in place and the next scan indexes it.
void RecordPushedFile(state::DB& db, const core::FolderID& folder_id,
                      const std::string& relative_path, int64_t size, core::Time modified,
                      const std::string& version_hash, uint32_t file_mode);

// Applies a deletion a peer made at `deleted_at` to `target`, the local path of `relative_path`
// in `folder_id`: the index gets the tombstone ("failed to create tombstone: <cause>"), the disk
// loses what the peer could have known (see ApplyPeerDeletion), and the index row comes back
// when the target survived. Removal failures and kept entries are logged; the peer `from` names
// the pusher in them.
Status ApplyPushedDelete(state::DB& db, const core::FolderID& folder_id,
                         const std::filesystem::path& target, const std::string& relative_path,
                         core::Time deleted_at, const std::string& version_hash,
                         const core::PeerID& from);

// Applies a peer's rename by copying `source` to `destination` (the local path of
// `destination_rel`) under a temporary name renamed into place once complete, with the given
// times and mode, and records the copy in the index. Returns the size copied. Errors: "failed
// to create directory: <cause>", "failed to copy file: <cause>", "hash failed: <cause>".
Result<int64_t> ApplyPushedRename(state::DB& db, const core::FolderID& folder_id,
                                  const std::filesystem::path& source,
                                  const std::filesystem::path& destination,
                                  const std::string& destination_rel, core::Time modified,
                                  uint32_t file_mode);

}  // namespace lorvane::sync
