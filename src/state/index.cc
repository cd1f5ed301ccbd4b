// Index and folder operations of the state store. Each is one statement, atomic on its own.

#include <fmt/format.h>

#include <ctime>

#include "state/db.h"

namespace lorvane::state {
namespace {

// Reports a NULL where the index needs a value, naming the column.
Status RequireValue(const Row& row, int col, const char* name, const char* type) {
  // The error goes back through the row callback, so one NULL ends the whole query instead of
  // being read as a default. A NULL in column 1 gives: column index 1, name "modified_unix":
  // converting NULL to int64 is unsupported.
  if (!row.IsNull(col)) return OkStatus();
  return Error(ErrorCode::kDatabase,
               fmt::format("column index {}, name \"{}\": converting NULL to {} is unsupported",
                           col, name, type));
}

// Both folder lookups run through here. `sql` must take one parameter and select id, label and
// local_path in that order, because the columns are read by position. The error is passed on
// unwrapped, so an unknown key reaches the caller as QueryRow's NotFound.
Result<core::Folder> QueryFolder(DB& db, std::string_view sql, const std::string& key) {
  core::Folder folder;
  auto read = db.QueryRow(sql, {key}, [&](const Row& row) {
    folder.id = row.Text(0);
    folder.label = row.Text(1);
    folder.local_path = row.Text(2);
    return OkStatus();
  });
  if (!read) return read.error();
  return folder;
}

}  // namespace

// Tombstones are part of the result, marked by is_deleted, so a caller that wants only live files
// has to filter. Rows of temporary downloads are left out by name.
Result<std::unordered_map<std::string, core::FileMetadata>> DB::GetIndex(
    const core::FolderID& folder_id) {
  std::unordered_map<std::string, core::FileMetadata> index;
  // Set only when a row is rejected by the NULL check, so that the message at the end can tell a
  // bad row from a query that failed by itself.
  bool scan_failed = false;
  auto read = Query(
      "SELECT relative_path, modified_unix, size, version_hash, is_deleted, is_directory, "
      "COALESCE(file_mode, 0) FROM file_index WHERE folder_id = ? AND relative_path NOT LIKE "
      "'%.tmp-lorvane%' AND relative_path NOT LIKE '%.tmp-lorvane-push%'",
      {folder_id}, [&](const Row& row) -> Status {
        static constexpr struct {
          const char* name;
          const char* type;
        } kColumns[] = {{"relative_path", "string"}, {"modified_unix", "int64"},
                        {"size", "int64"},           {"version_hash", "string"},
                        {"is_deleted", "bool"},      {"is_directory", "bool"}};
        // Covers the first six columns. The seventh, file_mode, needs no check because COALESCE
        // already turns its NULL into 0. Without this loop a NULL hash would pass as "", since
        // Row::Text reads NULL that way.
        for (int col = 0; col < static_cast<int>(std::size(kColumns)); ++col) {
          if (auto ok = RequireValue(row, col, kColumns[col].name, kColumns[col].type); !ok) {
            scan_failed = true;
            return ok;
          }
        }
        core::FileMetadata meta;
        meta.relative_path = row.Text(0);
        meta.modified = core::FromUnixSeconds(row.Int(1));
        meta.size = row.Int(2);
        meta.version_hash = row.Text(3);
        meta.is_deleted = row.Int(4) != 0;
        meta.is_directory = row.Int(5) != 0;
        meta.file_mode = static_cast<uint32_t>(row.Int(6));
        // The key is copied out first because `meta`, which holds the same string, is moved from
        // in the next call.
        std::string key = meta.relative_path;
        index.insert_or_assign(std::move(key), std::move(meta));
        return OkStatus();
      });
  if (!read) return read.error().Wrap(scan_failed ? "scan index failed" : "query index failed");
  return index;
}

Result<std::shared_ptr<const DB::Index>> DB::GetIndexSnapshot(const core::FolderID& folder_id) {
  // The generation must be loaded before the read. Say it is 7 here and a write ends during the
  // query, raising it to 8: the snapshot is stored under 7, so the next call sees 8 and reads
  // again. Loaded after the read, possibly old rows would be filed as current.
  const uint64_t generation = index_generation_.load();
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(folder_id);
        it != cache_.end() && it->second.index && it->second.index_generation == generation) {
      return it->second.index;
    }
  }
  // The cache lock is not held during the query, so other folders can be served meanwhile. Two
  // callers that miss together both read the index, which costs time but not correctness.
  auto index = GetIndex(folder_id);
  if (!index) return index.error();
  auto shared = std::make_shared<const Index>(std::move(index).value());
  std::lock_guard lock(cache_mu_);
  // Out-of-date snapshots of other folders (a removed folder's among them) are not kept alive.
  for (auto it = cache_.begin(); it != cache_.end();) {
    // Drops only the cache's reference; callers still holding the snapshot keep it alive. The test
    // is "older than", so a snapshot stored by a reader that started later survives.
    if (it->second.index_generation < generation) it->second.index.reset();
    // An entry is shared with GetFolderSummary, so it goes only when neither half is left.
    if (!it->second.index && !it->second.summary) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
  CachedFolder& cached = cache_[folder_id];
  // A slow reader must not replace a newer result. If this call started at generation 7 and
  // another has stored one for 8, the stored one stays, and this caller still gets the index it
  // read itself.
  if (!cached.index || cached.index_generation <= generation) {
    cached.index = shared;
    cached.index_generation = generation;
  }
  return shared;
}

Result<DB::FolderSummary> DB::GetFolderSummary(const core::FolderID& folder_id) {
  // Follows the same load-before-read rule as GetIndexSnapshot. The summary carries its own
  // generation, so it and the index in one cache entry can be refreshed independently.
  const uint64_t generation = index_generation_.load();
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(folder_id);
        it != cache_.end() && it->second.summary && it->second.summary_generation == generation) {
      return *it->second.summary;
    }
  }
  // The aggregate query yields one row even for a folder without entries, so there is no NotFound
  // here: COUNT gives 0 and COALESCE turns the NULL of an empty SUM into 0. Directories are
  // counted along with files.
  FolderSummary summary;
  auto read = QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM file_index WHERE folder_id = ? AND "
      "is_deleted = 0",
      {folder_id}, [&](const Row& row) {
        summary.file_count = row.Int(0);
        summary.total_size = row.Int(1);
        return OkStatus();
      });
  if (!read) return read.error();
  std::lock_guard lock(cache_mu_);
  CachedFolder& cached = cache_[folder_id];
  if (!cached.summary || cached.summary_generation <= generation) {
    cached.summary = summary;
    cached.summary_generation = generation;
  }
  return summary;
}

// Writing a path also revives it: an existing tombstone gets is_deleted and deleted_at back to 0.
// Unlike UpsertLive, this also stores the file mode.
Status DB::UpdateFile(const core::FolderID& folder_id, const std::string& relative_path,
                      int64_t size, core::Time modified, const std::string& version_hash,
                      bool is_directory, uint32_t file_mode) {
  auto done = Exec(
      "INSERT INTO file_index ( folder_id, relative_path, modified_unix, size, version_hash, "
      "is_deleted, is_directory, file_mode, deleted_at ) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0) "
      "ON CONFLICT(folder_id, relative_path) DO UPDATE SET modified_unix = "
      "excluded.modified_unix, size = excluded.size, version_hash = excluded.version_hash, "
      "is_deleted = 0, is_directory = excluded.is_directory, file_mode = excluded.file_mode, "
      "deleted_at = 0",
      {folder_id, relative_path, core::ToUnixSeconds(modified), size, version_hash,
       int64_t{is_directory ? 1 : 0}, int64_t{file_mode}});
  if (!done) return done.error().Wrap("update file failed");
  return OkStatus();
}

// An existing row keeps its size, directory flag and mode, but takes the new hash; LayTombstone,
// in contrast, leaves the stored hash alone. A path with no row yet gets a tombstone of size 0
// that is not a directory.
Status DB::MarkDeleted(const core::FolderID& folder_id, const std::string& relative_path,
                       core::Time deleted_at, const std::string& version_hash) {
  int64_t t = core::ToUnixSeconds(deleted_at);
  // A caller without a hash for the deletion gets the common marker, so the row does not end up
  // with an empty hash.
  std::string hash = version_hash.empty() ? std::string(core::kDeletedHash) : version_hash;
  auto done = Exec(
      "INSERT INTO file_index ( folder_id, relative_path, modified_unix, size, version_hash, "
      "is_deleted, is_directory, deleted_at ) VALUES (?, ?, ?, 0, ?, 1, 0, ?) "
      "ON CONFLICT(folder_id, relative_path) DO UPDATE SET is_deleted = 1, modified_unix = "
      "excluded.modified_unix, deleted_at = excluded.deleted_at, version_hash = "
      "excluded.version_hash",
      {folder_id, relative_path, t, std::move(hash), t});
  if (!done) return done.error().Wrap("mark deleted failed");
  return OkStatus();
}

// The rows strictly below `directory` are those from "<directory>/" up to "<directory>0" ('0'
// follows '/'): a range of the primary key, compared byte for byte, so "docs" never takes the
// rows of "Docs/" or "docs2/" on a file system that tells them apart.
Status DB::MarkChildrenDeleted(const core::FolderID& folder_id, const std::string& directory,
                               core::Time deleted_at) {
  // `directory` comes without a trailing slash: "docs/" would search from "docs//" and miss the
  // children. The directory's own row sorts before the range and is untouched. Rows that are
  // already tombstones are skipped, so they keep their first deletion time and do not expire later
  // than they should.
  int64_t t = core::ToUnixSeconds(deleted_at);
  auto done = Exec(
      "UPDATE file_index SET is_deleted = 1, modified_unix = ?, deleted_at = ? WHERE folder_id = "
      "? AND relative_path >= ? AND relative_path < ? AND is_deleted = 0",
      {t, t, folder_id, directory + "/", directory + "0"});
  if (!done) return done.error();
  return OkStatus();
}

// The cutoff moves back by calendar days in local time (the same wall-clock time `days` days
// ago), so a day across a daylight-saving change is 23 or 25 hours long.
Result<int64_t> DB::CleanupExpiredTombstones(int days) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The day may drop to zero or below; mktime carries it into earlier months. 5 March less 10 days
  // is day -5, which becomes 23 February in a common year.
  local.tm_mday -= days;
  // Makes mktime work out daylight saving for the target date. Keeping today's flag would shift
  // the cutoff by an hour when the change lies in between.
  local.tm_isdst = -1;
  int64_t cutoff = static_cast<int64_t>(std::mktime(&local));
  // A tombstone with deleted_at 0 has no known age and is kept, as is one deleted exactly at the
  // cutoff.
  return Exec("DELETE FROM file_index WHERE is_deleted = 1 AND deleted_at > 0 AND deleted_at < ?",
              {cutoff});
}

namespace {

constexpr char kUpsertLiveHead[] =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, deleted_at) VALUES ";
// The six placeholders must match, in number and order, the six values UpsertLive adds for each
// entry; is_deleted and deleted_at are literals.
constexpr char kUpsertLiveTuple[] = "(?, ?, ?, ?, ?, 0, ?, 0)";
// file_mode is not in the statement, so a rescan leaves the mode stored by UpdateFile in place.
// Since each tuple has is_deleted 0, the CASE clears deleted_at on a revived row.
constexpr char kUpsertLiveTail[] =
    " ON CONFLICT(folder_id, relative_path) DO UPDATE SET "
    "modified_unix = excluded.modified_unix, size = excluded.size, "
    "version_hash = excluded.version_hash, is_deleted = excluded.is_deleted, "
    "is_directory = excluded.is_directory, "
    "deleted_at = CASE WHEN excluded.is_deleted = 0 THEN 0 ELSE file_index.deleted_at END";
// The hash is inserted but not in the update list, so the deletion marker lands only on paths that
// had no row before.
constexpr char kUpsertTombstone[] =
    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
    "is_deleted, is_directory, deleted_at) VALUES (?, ?, ?, 0, ?, 1, 0, ?) "
    "ON CONFLICT(folder_id, relative_path) DO UPDATE SET "
    "is_deleted = 1, modified_unix = excluded.modified_unix, deleted_at = excluded.deleted_at";
// Rows strictly below a directory: every text starting with "<dir>/" sorts in ["<dir>/",
// "<dir>0") ('0' follows '/'), a literal, case-sensitive prefix that the primary key serves.
constexpr char kTombstoneChildren[] =
    "UPDATE file_index SET is_deleted = 1, modified_unix = ?, deleted_at = ? "
    "WHERE folder_id = ? AND relative_path >= ? AND relative_path < ?";

// The two statements of one tombstone, on `exec` (the DB or a transaction).
template <typename Exec>
Result<Tombstone> Tombstone1(Exec&& exec, const core::FolderID& folder_id, const std::string& path,
                             int64_t t) {
  // `exec` must take the SQL text and a vector of values, and return the rows changed. Its
  // parameter types have to be spelled out, because a generic lambda could not accept the braced
  // lists. A failure here skips the second statement; whether the first one stands after a later
  // failure depends on `exec`: it does on the DB and is rolled back in a transaction.
  auto affected = exec(kUpsertTombstone, {folder_id, path, t, std::string(core::kDeletedHash), t});
  if (!affected) return affected.error();
  auto children = exec(kTombstoneChildren, {t, t, folder_id, path + "/", path + "0"});
  if (!children) return children.error();
  return Tombstone{*affected, *children};
}

}  // namespace

// A tombstoned path is NotFound, just like an unknown one. The query does not read the directory
// flag, so is_directory stays false in the result.
Result<LiveEntry> DB::GetLiveEntry(const core::FolderID& folder_id,
                                   const std::string& relative_path) {
  LiveEntry entry;
  auto read = QueryRow(
      "SELECT modified_unix, size, version_hash FROM file_index "
      "WHERE folder_id = ? AND relative_path = ? AND is_deleted = 0",
      {folder_id, relative_path}, [&](const Row& row) {
        entry.relative_path = relative_path;
        entry.modified_unix = row.Int(0);
        entry.size = row.Int(1);
        entry.version_hash = row.Text(2);
        return OkStatus();
      });
  if (!read) return read.error();
  return entry;
}

Status DB::UpsertLive(const core::FolderID& folder_id, std::span<const LiveEntry> entries) {
  // With no entries the statement would end in VALUES without a tuple, which is a syntax error.
  if (entries.empty()) return OkStatus();
  // The VALUES tuple is repeated for each entry: one statement, parsed once for the batch.
  std::string sql = kUpsertLiveHead;
  std::vector<Value> args;
  // Six parameters per entry, so 500 entries bind 3000. SQLite limits the parameters of one
  // statement and the batch is not split here, so callers have to keep it within that limit.
  args.reserve(entries.size() * 6);
  for (const LiveEntry& e : entries) {
    // `args` is empty only before the first entry, so this puts a comma between tuples and none in
    // front.
    if (!args.empty()) sql += ", ";
    sql += kUpsertLiveTuple;
    args.emplace_back(folder_id);
    args.emplace_back(e.relative_path);
    args.emplace_back(e.modified_unix);
    args.emplace_back(e.size);
    args.emplace_back(e.version_hash);
    args.emplace_back(int64_t{e.is_directory ? 1 : 0});
  }
  sql += kUpsertLiveTail;
  auto done = Exec(sql, args);
  if (!done) return done.error();
  return OkStatus();
}

// `each` runs while the query is still open and cannot stop it. The string is its own copy and may
// be kept. Directories are reported too.
Status DB::ForEachLivePath(const core::FolderID& folder_id,
                           const std::function<void(std::string)>& each) {
  return Query("SELECT relative_path FROM file_index WHERE folder_id = ? AND is_deleted = 0",
               {folder_id}, [&](const Row& row) {
                 each(row.Text(0));
                 return OkStatus();
               });
}

Result<Tombstone> DB::LayTombstone(const core::FolderID& folder_id,
                                   const std::string& relative_path, int64_t deleted_at) {
  return Tombstone1(
      [&](std::string_view sql, const std::vector<Value>& args) { return Exec(sql, args); },
      folder_id, relative_path, deleted_at);
}

Result<std::vector<Tombstone>> DB::LayTombstones(const core::FolderID& folder_id,
                                                 std::span<const std::string> paths,
                                                 int64_t deleted_at) {
  // The early returns below need no explicit rollback: destroying the unfinished Tx rolls back and
  // lets the next writer in.
  auto tx = Begin();
  if (!tx) return tx.error();
  // Writes have to go through the transaction. DB::Exec would borrow a second connection, which
  // would wait for the write lock this transaction holds and would not be part of the rollback.
  auto exec = [&](std::string_view sql, const std::vector<Value>& args) {
    return tx->Exec(sql, args);
  };
  std::vector<Tombstone> laid;
  laid.reserve(paths.size());
  for (const std::string& path : paths) {
    auto one = Tombstone1(exec, folder_id, path, deleted_at);
    if (!one) return one.error();
    // Results stay in the order of `paths`, so callers can match them by position.
    laid.push_back(*one);
  }
  if (auto committed = tx->Commit(); !committed) return committed.error();
  return laid;
}

Result<int64_t> DB::DeleteTempRows() {
  // Works across all folders. The pattern matches anywhere in the path, so rows below a directory
  // with such a name go too.
  return Exec("DELETE FROM file_index WHERE relative_path LIKE '%.tmp-lorvane%'");
}

Result<std::unordered_map<std::string, StoredEntry>> DB::GetEntriesUnder(
    const core::FolderID& folder_id, const std::string& relative_path) {
  std::unordered_map<std::string, StoredEntry> entries;
  const std::string prefix = relative_path + "/";
  // One range of the primary key holds the path and everything below it (up to "<path>0", as
  // '0' follows '/'), so a lookup costs the rows it returns, not a walk of the folder's index.
  auto read = Query(
      "SELECT relative_path, modified_unix, size, version_hash, is_deleted, "
      "COALESCE(is_directory, 0), COALESCE(file_mode, 0), COALESCE(deleted_at, 0) "
      "FROM file_index WHERE folder_id = ? AND relative_path >= ? AND relative_path < ?",
      {folder_id, relative_path, relative_path + "0"}, [&](const Row& row) {
        // For "docs" the range holds "docs", "docs-old", "docs.txt" and "docs/a", because '-' and
        // '.' sort before '/'. The test below keeps only the first and the last. Tombstones are
        // returned as well.
        std::string path = row.Text(0);
        // The range also holds siblings such as "<path>.txt"; only the path and its descendants
        // count.
        if (path == relative_path || path.compare(0, prefix.size(), prefix) == 0) {
          // The values are matched by position, so their order must follow the fields of
          // StoredEntry.
          entries[path] =
              StoredEntry{row.Int(1),      row.Int(2),      row.Text(3),
                          row.Int(4) != 0, row.Int(5) != 0, static_cast<uint32_t>(row.Int(6)),
                          row.Int(7)};
        }
        return OkStatus();
      });
  if (!read) return read.error();
  return entries;
}

// Counterpart of GetEntriesUnder: a row read there can be written back unchanged, including a
// tombstone with its deletion time. Null stands for a path that had no row, and removing a row
// that is already gone is no error.
Status DB::RestoreEntry(const core::FolderID& folder_id, const std::string& relative_path,
                        const StoredEntry* e) {
  auto done =
      e == nullptr
          ? Exec("DELETE FROM file_index WHERE folder_id = ? AND relative_path = ?",
                 {folder_id, relative_path})
          : Exec(
                "INSERT OR REPLACE INTO file_index (folder_id, relative_path, modified_unix, "
                "size, version_hash, is_deleted, is_directory, file_mode, deleted_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {folder_id, relative_path, e->modified_unix, e->size, e->version_hash,
                 int64_t{e->is_deleted ? 1 : 0}, int64_t{e->is_directory ? 1 : 0},
                 int64_t{e->file_mode}, e->deleted_at});
  if (!done) return done.error();
  return OkStatus();
}

// The query sets no order, so callers must not rely on one.
Result<std::vector<core::Folder>> DB::ListFolders() {
  std::vector<core::Folder> folders;
  auto read = Query("SELECT id, label, local_path FROM folders", {}, [&](const Row& row) {
    core::Folder& folder = folders.emplace_back();
    folder.id = row.Text(0);
    folder.label = row.Text(1);
    folder.local_path = row.Text(2);
    return OkStatus();
  });
  if (!read) return read.error();
  return folders;
}

Result<core::Folder> DB::GetFolder(const core::FolderID& id) {
  return QueryFolder(*this, "SELECT id, label, local_path FROM folders WHERE id = ?", id);
}

// The pattern is tested against the whole relative path, so "a.conflict-1/b.txt" is found as well,
// and the caller has to decide on the name. Rows whose folder no longer exists fall out through
// the join. Equal times are ordered by path, which keeps the list stable.
Result<std::vector<DB::ConflictCandidate>> DB::ListConflictCandidates() {
  std::vector<ConflictCandidate> found;
  auto read = Query(
      "SELECT f.id, f.label, f.local_path, i.relative_path, i.modified_unix FROM file_index i "
      "JOIN folders f ON f.id = i.folder_id WHERE i.is_deleted = 0 AND i.is_directory = 0 "
      "AND i.relative_path LIKE '%.conflict-%' ORDER BY i.modified_unix DESC, i.relative_path",
      {}, [&](const Row& row) {
        ConflictCandidate& c = found.emplace_back();
        c.folder.id = row.Text(0);
        c.folder.label = row.Text(1);
        c.folder.local_path = row.Text(2);
        c.relative_path = row.Text(3);
        c.modified_unix = row.Int(4);
        return OkStatus();
      });
  if (!read) return read.error();
  return found;
}

// The path is looked up as given, without normalising, so it must be spelled as it was stored:
// "/a/b/" is a different text from "/a/b".
Result<core::Folder> DB::GetFolderByPath(const std::string& local_path) {
  return QueryFolder(*this, "SELECT id, label, local_path FROM folders WHERE local_path = ?",
                     local_path);
}

}  // namespace lorvane::state
