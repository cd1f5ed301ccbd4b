#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"
#include "util/path_claims.h"

namespace lorvane::indexing {

// A file-system entry as the change test sees it.
struct FileInfo {
  std::string name;  // last path element
  int64_t size = 0;
  core::Time modified{};  // full precision
  bool is_directory = false;
};

// Looks at `path` on disk; `follow_symlinks` selects stat over lstat. A missing path gives an
// error with ErrorCode::kNotFound.
Result<FileInfo> StatPath(const std::filesystem::path& path, bool follow_symlinks);

// Timings and seams of a scanner. The defaults are the production values.
struct ScannerOptions {
  // Delay before the one-time clean-up of orphaned temporary files after creation.
  std::chrono::milliseconds orphan_cleanup_delay = std::chrono::seconds(10);
  // Wall clock used for tombstone times, temp-file ages and the recent-write test.
  std::function<core::Time()> now = [] { return std::chrono::system_clock::now(); };
  // Test seam: called before a directory of a scan is listed; a returned error is treated as a
  // failure to list that directory.
  std::function<std::error_code(const std::filesystem::path& dir)> list_fault;
  // Test seam: called by a full scan after the walk and before deletion detection.
  std::function<void(const core::Folder& folder)> after_walk;
  // The node's configuration directory: never indexed, wherever it lies inside a folder.
  std::filesystem::path private_dir;
  // The paths transfers are writing (shared with them): the temporary file of a claimed path
  // belongs to a running transfer and is never cleaned up. None when empty.
  std::shared_ptr<util::PathClaims> claims;
};

// Outcome of a full scan: the changes recorded and, when the walk of the folder failed (missing
// or unlistable root), that error; deletion detection then did not run.
struct ScanResult {
  int changes = 0;
  Status status;
  bool ok() const { return status.has_value(); }
};

// Keeps `file_index` true to what is on disk: full scans with deletion detection, sub-tree scans
// for new directories, single-item updates and tombstones for the watcher, tombstone expiry and
// temp-file clean-up. Its only state is which folders it has scanned and its one background
// clean-up task, so every operation may be called from any thread, concurrently. `db` must outlive
// the scanner; the destructor stops and joins the background task.
class Scanner {
 public:
  Scanner(state::DB& db, ScannerOptions options);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Walks the folder, re-indexes every item whose whole-second time or size changed (or that was
  // written within the last 2 s), and tombstones live rows whose items are gone. Never
  // tombstones anything when the root is missing or unlistable, nor rows below a directory that
  // could not be listed, nor an item found on disk again just before its tombstone.
  ScanResult ScanFolder(const core::Folder& folder);
  // Whether a full scan of the folder has run to its end (or found its root missing) since the
  // scanner was made. Until then the folder's index may lack what is on disk: a plan made with
  // it would fetch files that are already here, or miss changes made while the node was down.
  bool HasScanned(const core::FolderID& folder_id) const;

  // Indexes everything at and below the absolute directory `subpath` of `folder`, without
  // ignore rules (temporary files excepted) and without deletion detection.
  Status ScanSubPath(const std::string& subpath, const core::Folder& folder);

  // Writes the row of one item when it is new, changed, revived, or recently written with a
  // different content. Returns true when it wrote (or tried to write) the row.
  bool updateFileIndexIfNeeded(const std::string& relative_path, const FileInfo& info,
                               const core::Folder& folder);

  // Tombstones `relative_path` and every row strictly below it (a literal, case-sensitive
  // prefix followed by '/'); an existing row keeps its size, hash and directory flag.
  void markAsDeleted(const core::FolderID& folder_id, const std::string& relative_path);

  // Ends full scans and temp-file clean-ups under way (a stopped full scan records what it
  // walked, detects no deletions and returns a kCancelled status) and makes later ones return at
  // once. For shutdown: it cannot be undone.
  void Stop();

  // Removes tombstones recorded more than 30 days ago (all folders); returns how many.
  int64_t CleanupExpiredTombstones();
  // Removes temporary files whose final file exists, or that are older than one hour, from every
  // folder; returns how many.
  int CleanupOrphanedTempFiles();

  // The folder-relative path of the node's configuration directory inside `folder`, if it lies
  // there (see PrivateDirIn); nothing at or below it is ever indexed.
  std::optional<std::string> PrivateDirOf(const core::Folder& folder) const;

  // Lowercase hex SHA-256 of the file's content, streamed.
  Result<std::string> hashFile(const std::filesystem::path& path) const;

 private:
  struct FullScan;
  class RowWriter;

  // Deletes every index row of a temporary file.
  void cleanupTempFileEntries();
  // The change test and indexing shared by every caller. With `looked_up`, `known` is the item's
  // live row (nullptr: none) from an index loaded earlier; otherwise the row is queried.
  // `writer` batches the write when given.
  bool indexItem(const std::string& relative_path, const FileInfo& info, const core::Folder& folder,
                 const core::FileMetadata* known, bool looked_up, RowWriter* writer);
  int detectDeletions(const core::Folder& folder, FullScan& scan);
  ScanResult scanFolder(const core::Folder& folder);

  state::DB& db_;
  const ScannerOptions options_;
  std::stop_source stop_;
  mutable std::mutex scanned_mu_;
  std::unordered_set<core::FolderID> scanned_;  // guarded by scanned_mu_
  std::jthread cleanup_task_;                   // last: joined before the fields above go away
};

// Creates the scanner: deletes stray temp-file rows at once, then cleans up orphaned temporary
// files on disk once after `options.orphan_cleanup_delay`.
std::unique_ptr<Scanner> NewScanner(state::DB& db, ScannerOptions options = {});

}  // namespace lorvane::indexing
