/*
 * Brings a database to the current layout with a batch of CREATE TABLE statements followed by a
 * numbered list of changes. On an empty database setupSchema has to run before DB::Migrate,
 * because the first migration alters file_index and a missing table counts as a real failure.
 * Migrate resumes after the highest version in schema_version. A new database still walks the
 * whole list, and columns the batch already made are recorded as applied.
 */
#include "state/migrations.h"

#include <cstdint>
#include <string>

#include "logger/logger.h"

namespace lorvane::state {
namespace {

// IF NOT EXISTS makes the batch repeatable, but a table that exists is left exactly as it is. A
// column added here therefore reaches older databases only through a matching entry in
// kMigrations, as file_mode, last_seen_at and deleted_at do. The s3_endpoints table is created by
// migration 6 alone.
constexpr const char kSchema[] = R"sql(
-- Folders managed by this node
CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    local_path TEXT NOT NULL UNIQUE
);

-- File index of every folder, tombstones of deleted entries included
CREATE TABLE IF NOT EXISTS file_index (
    folder_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    modified_unix INTEGER NOT NULL,
    size INTEGER NOT NULL,
    version_hash TEXT NOT NULL,
    is_deleted BOOLEAN NOT NULL DEFAULT 0,
    is_directory BOOLEAN DEFAULT 0,
    file_mode INTEGER DEFAULT 0, -- Unix permission bits
    deleted_at INTEGER DEFAULT 0, -- time the deletion was detected, used for last-writer-wins decisions and tombstone expiry; 0 when not deleted
    PRIMARY KEY (folder_id, relative_path),
    FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE
);

-- Paired devices
CREATE TABLE IF NOT EXISTS devices (
    peer_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    public_key TEXT NOT NULL,
    paired_at INTEGER,
    status TEXT DEFAULT 'pending',
    last_seen_at INTEGER DEFAULT 0
);

-- Local folders shared with paired devices
CREATE TABLE IF NOT EXISTS folder_shares (
    folder_id TEXT,
    peer_id TEXT,
    permission TEXT DEFAULT 'sync',
    shared_at INTEGER,
    PRIMARY KEY (folder_id, peer_id),
    FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE,
    FOREIGN KEY (peer_id) REFERENCES devices(peer_id) ON DELETE CASCADE
);

-- Folders offered by peers and not yet accepted
CREATE TABLE IF NOT EXISTS pending_shares (
    remote_folder_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    peer_name TEXT,
    folder_label TEXT,
    file_count INTEGER DEFAULT 0,
    total_size INTEGER DEFAULT 0,
    discovered_at INTEGER,
    PRIMARY KEY (remote_folder_id, peer_id)
);

-- Links between local folders and peers' folders
CREATE TABLE IF NOT EXISTS folder_links (
    local_folder_id TEXT NOT NULL,
    remote_folder_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    peer_name TEXT,
    remote_folder_label TEXT,
    created_at INTEGER,
    PRIMARY KEY (local_folder_id, remote_folder_id, peer_id),
    FOREIGN KEY (local_folder_id) REFERENCES folders(id) ON DELETE CASCADE
);

-- Audit log of sync actions
CREATE TABLE IF NOT EXISTS sync_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    folder_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    action TEXT NOT NULL, -- 'download', 'upload', 'delete' or 'conflict'
    relative_path TEXT NOT NULL,
    size INTEGER DEFAULT 0,
    timestamp INTEGER NOT NULL,
    success BOOLEAN DEFAULT 1,
    error_message TEXT
);

-- Unresolved last-writer-wins collisions
CREATE TABLE IF NOT EXISTS conflicts (
    id TEXT PRIMARY KEY,
    folder_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    local_hash TEXT NOT NULL,
    remote_hash TEXT NOT NULL,
    remote_peer_id TEXT NOT NULL,
    detected_at INTEGER NOT NULL,
    resolved BOOLEAN DEFAULT 0,
    FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE
);

-- Progress of transfers
CREATE TABLE IF NOT EXISTS active_transfers (
    id TEXT PRIMARY KEY,
    folder_id TEXT NOT NULL,
    peer_id TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    direction TEXT NOT NULL, -- 'upload' or 'download'
    total_bytes INTEGER NOT NULL,
    transferred_bytes INTEGER DEFAULT 0,
    started_at INTEGER NOT NULL,
    updated_at INTEGER
);

-- Applied migrations
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL,
    description TEXT
);
)sql";

// Versions must rise from entry to entry: Migrate compares them with the highest recorded one, so
// an entry added below that number would be skipped. In 5, a deleted_at column that is already
// there ends the batch before the UPDATE. Otherwise the UPDATE dates old tombstones: a deleted row
// with modified_unix 1700 and the default 0 gets deleted_at 1700.
constexpr Migration kMigrations[] = {
    {1, "Add file_mode column to file_index",
     "ALTER TABLE file_index ADD COLUMN file_mode INTEGER DEFAULT 0;"},
    {2, "Add schema_version table",
     R"sql(CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL,
    description TEXT
);)sql"},
    {3, "Add last_seen column to devices",
     "ALTER TABLE devices ADD COLUMN last_seen_at INTEGER DEFAULT 0;"},
    {4, "Cleanup orphan folder_links entries",
     R"sql(DELETE FROM folder_links WHERE local_folder_id NOT IN (SELECT id FROM folders);
DELETE FROM folder_links WHERE peer_id NOT IN (SELECT peer_id FROM devices);)sql"},
    {5, "Add deleted_at column for LWW tombstone tracking",
     R"sql(ALTER TABLE file_index ADD COLUMN deleted_at INTEGER DEFAULT 0;
UPDATE file_index SET deleted_at = modified_unix WHERE is_deleted = 1 AND deleted_at = 0;)sql"},
    {6, "Add s3_endpoints table for backup storage",
     R"sql(CREATE TABLE IF NOT EXISTS s3_endpoints (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    endpoint_url TEXT NOT NULL,
    bucket TEXT NOT NULL,
    region TEXT DEFAULT '',
    access_key TEXT NOT NULL,
    secret_key TEXT NOT NULL,
    path_prefix TEXT DEFAULT '',
    enabled BOOLEAN DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);)sql"},
};

// A migration whose change is already in the database fails with one of these; it then counts
// as applied.
bool AlreadyApplied(const Error& error) {
  // Goes by SQLite's wording, since ADD COLUMN has no IF NOT EXISTS form: adding file_mode twice
  // yields "duplicate column name: file_mode". A text such as "no such table" does not match and
  // stops the run.
  const std::string& text = error.message();
  return text.find("duplicate column") != std::string::npos ||
         text.find("already exists") != std::string::npos;
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }

// A call that failed partway can be repeated: it passes over the tables that exist and creates the
// rest.
Status setupSchema(DB& db) {
  auto done = db.Exec(kSchema);
  if (!done) return done.error();
  return OkStatus();
}

// Each migration runs in one transaction together with its schema_version row, so a migration
// is either applied and recorded or neither; a failed one is retried whole at the next start.
Status DB::Migrate() {
  // The version is read from this table, so it cannot wait for migration 2, which then finds it in
  // place.
  auto created = Exec(
      "CREATE TABLE IF NOT EXISTS schema_version ( version INTEGER PRIMARY KEY, applied_at "
      "INTEGER NOT NULL, description TEXT )");
  if (!created) return created.error();

  int64_t current = 0;
  auto read =
      QueryRow("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, [&](const Row& row) {
        current = row.Int(0);
        return OkStatus();
      });
  // A version that cannot be read counts as 0, like an empty table. Migrations that run a second
  // time then rely on AlreadyApplied, IF NOT EXISTS and INSERT OR REPLACE to get through.
  if (!read) current = 0;
  logger::Print("MIGRATIONS: Current database version: %d", current);

  int applied = 0;
  for (const Migration& m : kMigrations) {
    // With 4 recorded, entries 1 to 4 are passed over and 5 and 6 run.
    if (m.version <= current) continue;
    logger::Print("MIGRATIONS: Applying migration %d: %s", m.version, m.description);

    auto tx = Begin();
    if (!tx) {
      logger::Print("MIGRATIONS: Error applying migration %d: %s", m.version, tx.error().message());
      return tx.error();
    }
    // A failed ALTER undoes only itself and leaves the transaction open, so after an
    // already-applied error the version row can still be written and committed through the same
    // tx.
    if (auto ran = tx->Exec(m.statements); !ran) {
      if (!AlreadyApplied(ran.error())) {
        logger::Print("MIGRATIONS: Error applying migration %d: %s", m.version,
                      ran.error().message());
        return ran.error();  // rolled back by the Tx
      }
      logger::Print("MIGRATIONS: Warning (already applied): %s", ran.error().message());
    }
    Status recorded = OkStatus();
    // REPLACE lets a version that already has a row be recorded again. strftime yields the Unix
    // time as text, which the INTEGER column stores as a number.
    if (auto row = tx->Exec(
            "INSERT OR REPLACE INTO schema_version (version, applied_at, description) VALUES (?, "
            "strftime('%s', 'now'), ?)",
            {int64_t{m.version}, std::string(m.description)});
        !row) {
      recorded = row.error();
    } else {
      recorded = tx->Commit();
    }
    if (!recorded) {
      logger::Print("MIGRATIONS: Failed to record migration version: %s",
                    recorded.error().message());
      return recorded.error();
    }
    // Also counts migrations found already in place, so a new database reports all six.
    ++applied;
  }

  if (applied == 0) {
    logger::Print("MIGRATIONS: Database up to date");
  } else {
    logger::Print("MIGRATIONS: Applied %d migrations, now at version %d", applied,
                  kMigrations[std::size(kMigrations) - 1].version);
  }
  return OkStatus();
}

}  // namespace lorvane::state
