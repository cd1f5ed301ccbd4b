#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"

namespace lorvane::sync {

// One file_index row as it was before a deletion was recorded.
using KnownEntry = state::StoredEntry;

// Index rows of one path and of everything below it, keyed by relative path.
using KnownEntries = std::unordered_map<std::string, KnownEntry>;

// Reads the rows of `relative_path` and of the paths below it (compared exactly, not by LIKE's
// case folding). Must run before the deletion's own tombstone is written.
Result<KnownEntries> LoadKnownEntries(state::DB& db, const core::FolderID& folder_id,
                                      const std::string& relative_path);

// Puts the row of `relative_path` back as `known` holds it, or removes the row when `known` has
// none. For a deletion whose target survived (it was kept), so that the index does not announce
// a deletion that did not happen.
Status RestoreIndexRow(state::DB& db, const core::FolderID& folder_id,
                       const std::string& relative_path, const KnownEntries& known);

struct DeletionOutcome {
  bool target_gone = false;  // nothing is left at the target (removed, or never there)
  int removed = 0;
  int kept = 0;
  Status first_error;  // the first removal failure other than "does not exist"
};

// Applies a deletion that a peer made at `deleted_at` to `target` (the local path of
// `relative_path`), removing only what that peer could have known: an entry goes only if the
// index holds it as live with a modification time, and the disk shows a modification time, not
// later (in whole seconds) than the deletion. Entries missing from the index, tombstoned in it, or
// changed since are kept; a transfer's temporary file not changed since goes. A directory is
// emptied this way deepest entries first and removed only when it ends up empty; a sub-directory
// that the index does not hold as live is kept. Symbolic links are removed or kept as entries of
// their own, never followed.
DeletionOutcome ApplyPeerDeletion(const std::filesystem::path& target,
                                  const std::string& relative_path, core::Time deleted_at,
                                  const KnownEntries& known);

}  // namespace lorvane::sync
