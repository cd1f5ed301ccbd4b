#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lorvane::state {

// A value bound to a positional parameter ("?"). Text is copied by SQLite at bind time.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One result row during a query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// Called once per row; an error stops the query and is returned by it.
using RowFn = std::function<Status(const Row&)>;

class Conn;
class WriteGate;

// One file_index row as stored.
struct StoredEntry {
  int64_t modified_unix = 0;
  int64_t size = 0;
  std::string version_hash;
  bool is_deleted = false;
  bool is_directory = false;
  uint32_t file_mode = 0;
  int64_t deleted_at = 0;
};

// A live index entry as the scanner writes it.
struct LiveEntry {
  std::string relative_path;
  int64_t modified_unix = 0;
  int64_t size = 0;
  std::string version_hash;
  bool is_directory = false;
};

// What laying one tombstone changed: the path's own row and the live rows below it.
struct Tombstone {
  int64_t affected = 0;
  int64_t children = 0;
};

// A transaction on one connection held for its lifetime. Rolls back in its destructor unless
// committed. Not thread-safe; use it from one thread.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each);
  // Like DB::QueryRow, inside the transaction.
  Status QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& row);
  // Commits; on failure the transaction is rolled back. Either way the Tx is finished.
  Status Commit();

 private:
  friend class DB;
  Tx(class DB* db, std::unique_ptr<Conn> conn, bool gated);
  Status checkOpen() const;
  void finish();  // hands the connection back to the pool and lets the next writer in
  class DB* db_;
  std::unique_ptr<Conn> conn_;
  bool gated_ = false;  // holds the store's write gate
  bool done_ = false;
};

// The state store: one SQLite database shared by every component for the life of the process.
// Safe for concurrent use: each call borrows a connection from a small pool (every connection
// gets the same pragmas), and SQLite's busy timeout of 30 s serialises writers.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Executes one statement (or a batch when `args` is empty); returns the rows changed.
  Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a query and calls `each` for every row.
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each);
  // Runs a query for one row; a query without rows gives the NotFound error
  // "no rows in result set".
  Status QueryRow(std::string_view sql, const std::vector<Value>& args, const RowFn& row);
  // Starts a write transaction (BEGIN IMMEDIATE, so it waits for other writers up front) on a
  // connection it keeps until it ends. A Tx must not outlive its DB.
  Result<Tx> Begin();

  // Brings the schema to the latest migration; prints its progress.
  Status Migrate();
  // Closes every connection. Later calls fail.
  void Close();

  // --- Index and folder operations ---
  using Index = std::unordered_map<std::string, core::FileMetadata>;
  Result<Index> GetIndex(const core::FolderID& folder_id);
  // The index of a folder as GetIndex reads it, shared and read-only. It is read again only
  // after a write to the index through this DB has ended (committed or not), so callers that
  // only read it can hold it instead of copying it. Writes by other processes go unseen until
  // this process writes the index again.
  Result<std::shared_ptr<const Index>> GetIndexSnapshot(const core::FolderID& folder_id);
  // Live (not deleted) entries of a folder and the sum of their sizes; cached like
  // GetIndexSnapshot.
  struct FolderSummary {
    int64_t file_count = 0;
    int64_t total_size = 0;
  };
  Result<FolderSummary> GetFolderSummary(const core::FolderID& folder_id);
  Status UpdateFile(const core::FolderID& folder_id, const std::string& relative_path, int64_t size,
                    core::Time modified, const std::string& version_hash, bool is_directory,
                    uint32_t file_mode);
  Status MarkDeleted(const core::FolderID& folder_id, const std::string& relative_path,
                     core::Time deleted_at, const std::string& version_hash);
  Status MarkChildrenDeleted(const core::FolderID& folder_id, const std::string& directory,
                             core::Time deleted_at);
  Result<int64_t> CleanupExpiredTombstones(int days);
  // The live row of a path (its time, size and hash); NotFound when there is none.
  Result<LiveEntry> GetLiveEntry(const core::FolderID& folder_id, const std::string& relative_path);
  // Writes the entries as live rows in one statement (atomic on its own, parsed once).
  Status UpsertLive(const core::FolderID& folder_id, std::span<const LiveEntry> entries);
  // Calls `each` with the path of every live row of the folder.
  Status ForEachLivePath(const core::FolderID& folder_id,
                         const std::function<void(std::string)>& each);
  // Marks the path deleted at `deleted_at` (an existing row keeps its size, hash and directory
  // flag) and every live row strictly below it (a literal, case-sensitive prefix followed by
  // '/'). Two statements, each committed on its own.
  Result<Tombstone> LayTombstone(const core::FolderID& folder_id, const std::string& relative_path,
                                 int64_t deleted_at);
  // LayTombstone for each path, in one transaction: nothing is written when one of them fails.
  Result<std::vector<Tombstone>> LayTombstones(const core::FolderID& folder_id,
                                               std::span<const std::string> paths,
                                               int64_t deleted_at);
  // Removes the rows of temporary download files; returns how many.
  Result<int64_t> DeleteTempRows();
  // The rows of `relative_path` and of the paths below it (compared exactly, not by LIKE's case
  // folding), by relative path.
  Result<std::unordered_map<std::string, StoredEntry>> GetEntriesUnder(
      const core::FolderID& folder_id, const std::string& relative_path);
  // Puts the row of `relative_path` back as `entry` holds it, or removes it when `entry` is null.
  Status RestoreEntry(const core::FolderID& folder_id, const std::string& relative_path,
                      const StoredEntry* entry);
  // Every folder (id, label, local path).
  Result<std::vector<core::Folder>> ListFolders();
  Result<core::Folder> GetFolder(const core::FolderID& id);
  Result<core::Folder> GetFolderByPath(const std::string& local_path);
  // Live files whose name holds ".conflict-" (candidates for conflict copies), with their
  // folder, newest first.
  struct ConflictCandidate {
    core::Folder folder;  // id, label, local path
    std::string relative_path;
    int64_t modified_unix = 0;
  };
  Result<std::vector<ConflictCandidate>> ListConflictCandidates();

  // --- Paired devices ---
  // One row of `devices`; times are Unix seconds, 0 when not recorded.
  struct Device {
    core::PeerID peer_id;
    std::string name;
    std::string public_key;  // base64 of the device's Ed25519 public key
    int64_t paired_at = 0;
    std::string status;
    int64_t last_seen = 0;
  };
  // Inserts or updates the device as "paired", with both times set to `now` (Unix seconds).
  Status AddPairedDevice(const core::PeerID& peer_id, const std::string& name,
                         const std::string& public_key, int64_t now);
  // Every device row in table order; unreadable rows are skipped.
  Result<std::vector<Device>> ListDevices();
  Result<bool> IsPairedDevice(const core::PeerID& peer_id);
  // The stored name; NotFound for an unknown device.
  Result<std::string> DeviceName(const core::PeerID& peer_id);
  // The stored public key (base64); "" for an unknown device.
  Result<std::string> DevicePublicKey(const core::PeerID& peer_id);
  // Deletes the device's row with its folder_shares and folder_links rows and, with
  // `pending_offers`, its pending_shares rows, in one transaction. Folders and files stay.
  Status ForgetDevice(const core::PeerID& peer_id, bool pending_offers);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<DB>> NewDB(const std::filesystem::path& path);
  friend class Tx;
  explicit DB(std::filesystem::path path);
  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> conn);

  const std::filesystem::path path_;
  // Writers of this process take turns here (see WriteGate in sqlite.h).
  std::unique_ptr<WriteGate> gate_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_

  // Raised once a connection that changed the index is handed back, that is after its
  // statement or transaction has ended. A cached read is valid while the generation read
  // before it is still current.
  std::atomic<uint64_t> index_generation_{0};
  struct CachedFolder {
    uint64_t index_generation = 0;
    std::shared_ptr<const Index> index;
    uint64_t summary_generation = 0;
    std::optional<FolderSummary> summary;
  };
  std::mutex cache_mu_;
  std::unordered_map<core::FolderID, CachedFolder> cache_;  // guarded by cache_mu_
};

// Opens (creating) the database at `path`, applies the pragmas, creates the schema and migrates.
// Errors: "failed to create db directory: …", "failed to open database: …",
// "failed to connect to database: …", "failed to set up database schema: …",
// "failed to run migrations: …".
Result<std::unique_ptr<DB>> NewDB(const std::filesystem::path& path);

}  // namespace lorvane::state
