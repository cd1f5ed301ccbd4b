/*
 * Opens databases in various starting states and checks which migrations run, what they do to
 * existing rows and what they print. Old states are built with RawExec, whose connection is closed
 * again before the store opens the same path and migrates it. Progress is observed in two places:
 * the rows of schema_version, which decide where the next start resumes, and the lines on stderr,
 * which also show skipped and failed steps. The remaining tests check the cascades of the finished
 * schema and the errors for paths that cannot be opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "state/db.h"
#include "state/helpers.h"
#include "testing/testing.h"

namespace lorvane::state {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// True when `line` starts with the local date and time, "YYYY/MM/DD HH:MM:SS ".
bool HasTimePrefix(const std::string& line) {
  // A d stands for one digit and any other character for itself. The shape is 20 characters long
  // with its final blank, and PrintedLines cuts off exactly that many, so the two must change
  // together.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // Shorter lines are turned away first, because the loop indexes the line up to the length of the
  // shape.
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // isdigit is undefined for negative values other than EOF, and a plain char may be negative
    // for bytes above 127, hence the cast.
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                               : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The plain diagnostic lines printed while `fn` runs, without their date and time prefix.
template <typename Fn>
std::vector<std::string> PrintedLines(Fn fn) {
  ::testing::internal::CaptureStderr();
  // Stderr is captured just while fn runs, so fn must do the opening itself and hand its result
  // out through a captured variable.
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(HasTimePrefix(line)) << line;
    // A line without the prefix is kept whole, so the later comparison shows it in full beside the
    // failure recorded above.
    lines.push_back(HasTimePrefix(line) ? line.substr(20) : line);
  }
  return lines;
}

// Ordered by version: the entry at index 0 belongs to version 1. A new migration needs its text at
// the end, and the literal counts and version numbers in the tests have to move with it.
const char* const kDescriptions[] = {
    "Add file_mode column to file_index",
    "Add schema_version table",
    "Add last_seen column to devices",
    "Cleanup orphan folder_links entries",
    "Add deleted_at column for LWW tombstone tracking",
    "Add s3_endpoints table for backup storage",
};

// The tables of a database written before any migration existed.
constexpr const char kVersion0Schema[] = R"sql(
CREATE TABLE folders (id TEXT PRIMARY KEY, label TEXT NOT NULL, local_path TEXT NOT NULL UNIQUE);
CREATE TABLE file_index (folder_id TEXT NOT NULL, relative_path TEXT NOT NULL,
  modified_unix INTEGER NOT NULL, size INTEGER NOT NULL, version_hash TEXT NOT NULL,
  is_deleted BOOLEAN NOT NULL DEFAULT 0, is_directory BOOLEAN DEFAULT 0,
  PRIMARY KEY (folder_id, relative_path),
  FOREIGN KEY (folder_id) REFERENCES folders(id) ON DELETE CASCADE);
CREATE TABLE devices (peer_id TEXT PRIMARY KEY, name TEXT NOT NULL, public_key TEXT NOT NULL,
  paired_at INTEGER, status TEXT DEFAULT 'pending');
CREATE TABLE folder_links (local_folder_id TEXT NOT NULL, remote_folder_id TEXT NOT NULL,
  peer_id TEXT NOT NULL, peer_name TEXT, remote_folder_label TEXT, created_at INTEGER,
  PRIMARY KEY (local_folder_id, remote_folder_id, peer_id),
  FOREIGN KEY (local_folder_id) REFERENCES folders(id) ON DELETE CASCADE);
)sql";

TEST(MigrationsTest, NewDatabaseHasEveryTableAndAllVersions) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "conf/nested/state.db";
  // Taken before and after the opening, these two times bracket each applied_at value. Both are
  // whole seconds, so the comparisons have to allow equality.
  const int64_t before = std::time(nullptr);
  std::unique_ptr<DB> db;
  auto lines = PrintedLines([&] { db = MustOpen(path); });
  ASSERT_NE(db, nullptr);
  const int64_t after = std::time(nullptr);

  // The word struct is needed because stat names both a type and a function.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "conf/nested").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  EXPECT_EQ(QueryTexts(*db,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                       "LIKE 'sqlite_%'"),
            (std::set<std::string>{"folders", "file_index", "devices", "folder_shares",
                                   "pending_shares", "folder_links", "sync_history", "conflicts",
                                   "active_transfers", "schema_version", "s3_endpoints"}));
  // file_mode and deleted_at stand last, where ADD COLUMN puts them in an upgraded table. New and
  // upgraded databases thus share one column order. The same holds for last_seen_at in devices.
  EXPECT_THAT(Columns(*db, "file_index"),
              ElementsAre("folder_id", "relative_path", "modified_unix", "size", "version_hash",
                          "is_deleted", "is_directory", "file_mode", "deleted_at"));
  EXPECT_THAT(Columns(*db, "devices"),
              ElementsAre("peer_id", "name", "public_key", "paired_at", "status", "last_seen_at"));
  // SQLite creates indexes of its own for primary keys and unique columns, and these have a NULL
  // sql field. Leaving them out, the count covers indexes made by an explicit statement, of which
  // there are none.
  EXPECT_EQ(QueryInt(*db,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS "
                     "NOT NULL"),
            0);

  std::vector<std::string> descriptions;
  auto read =
      db->Query("SELECT version, applied_at, description FROM schema_version ORDER BY version", {},
                [&](const Row& row) {
                  // The list has not grown yet when this runs, so the first row expects 0 + 1 = 1
                  // and the sixth expects 6. A gap in the versions would fail here.
                  EXPECT_EQ(row.Int(0), static_cast<int64_t>(descriptions.size()) + 1);
                  EXPECT_GE(row.Int(1), before);
                  EXPECT_LE(row.Int(1), after);
                  descriptions.push_back(row.Text(2));
                  return OkStatus();
                });
  ASSERT_TRUE(read);
  EXPECT_THAT(descriptions, ElementsAreArray(kDescriptions));

  EXPECT_EQ(QueryText(*db, "PRAGMA journal_mode"), "wal");
  // SQLite normally removes the WAL file when the last connection closes, so this has to be
  // checked while db is open.
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));

  // A new database begins at version 0 although its tables already have the newest columns.
  // Migrations 1, 3 and 5 therefore meet a duplicate column, which counts as already applied: it
  // gives a warning, the version is still recorded and the run goes on.
  EXPECT_THAT(lines,
              ElementsAre("MIGRATIONS: Current database version: 0",
                          "MIGRATIONS: Applying migration 1: Add file_mode column to file_index",
                          "MIGRATIONS: Warning (already applied): duplicate column name: file_mode",
                          "MIGRATIONS: Applying migration 2: Add schema_version table",
                          "MIGRATIONS: Applying migration 3: Add last_seen column to devices",
                          "MIGRATIONS: Warning (already applied): duplicate column name: "
                          "last_seen_at",
                          "MIGRATIONS: Applying migration 4: Cleanup orphan folder_links entries",
                          "MIGRATIONS: Applying migration 5: Add deleted_at column for LWW "
                          "tombstone tracking",
                          "MIGRATIONS: Warning (already applied): duplicate column name: "
                          "deleted_at",
                          "MIGRATIONS: Applying migration 6: Add s3_endpoints table for backup "
                          "storage",
                          "MIGRATIONS: Applied 6 migrations, now at version 6"));
}

TEST(MigrationsTest, ReopeningAnUpToDateDatabaseAppliesNothing) {
  testing::TempDir dir;
  // The returned pointer is a temporary that dies at the end of this statement, so the first store
  // is closed before the second one opens the file.
  ASSERT_NE(MustOpen(dir / "state.db"), nullptr);
  std::unique_ptr<DB> db;
  auto lines = PrintedLines([&] { db = MustOpen(dir / "state.db"); });
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(lines, ElementsAre("MIGRATIONS: Current database version: 6",
                                 "MIGRATIONS: Database up to date"));
  // Still six rows, so the second start recorded nothing again.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM schema_version"), 6);
}

TEST(MigrationsTest, UnversionedDatabaseIsBroughtUpToDate) {
  testing::TempDir dir;
  const auto path = dir / "state.db";
  RawExec(path, kVersion0Schema);
  // RawExec leaves foreign keys off, which is what lets the link to missing-folder be stored at
  // all. Of the three links, r1 has both its folder and its device, r2 lacks the folder and r3
  // lacks the device.
  RawExec(path, R"sql(
    INSERT INTO folders VALUES ('f1', 'Docs', '/docs');
    INSERT INTO devices VALUES ('p1', 'laptop', 'key', 10, 'paired');
    INSERT INTO file_index VALUES ('f1', 'gone.txt', 1000, 0, 'deleted', 1, 0);
    INSERT INTO file_index VALUES ('f1', 'live.txt', 2000, 5, 'abc', 0, 0);
    INSERT INTO folder_links VALUES ('f1', 'r1', 'p1', 'laptop', 'Docs', 1);
    INSERT INTO folder_links VALUES ('missing-folder', 'r2', 'p1', 'laptop', 'X', 1);
    INSERT INTO folder_links VALUES ('f1', 'r3', 'missing-peer', 'old', 'Y', 1);
  )sql");

  std::unique_ptr<DB> db;
  auto lines = PrintedLines([&] { db = MustOpen(path); });
  ASSERT_NE(db, nullptr);

  // Every migration changed something, so none was skipped with a warning.
  EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("Warning"))));
  EXPECT_EQ(lines.back(), "MIGRATIONS: Applied 6 migrations, now at version 6");

  // Migration 5 dates old tombstones by their modification time, so gone.txt gets 1000. A live row
  // keeps the column's default of 0.
  EXPECT_EQ(QueryInt(*db, "SELECT deleted_at FROM file_index WHERE relative_path = 'gone.txt'"),
            1000);
  EXPECT_EQ(QueryInt(*db, "SELECT deleted_at FROM file_index WHERE relative_path = 'live.txt'"), 0);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM file_index WHERE file_mode = 0"), 2);
  EXPECT_EQ(QueryInt(*db, "SELECT last_seen_at FROM devices WHERE peer_id = 'p1'"), 0);
  // The cleanup drops a link when either side is missing, the device included, although
  // folder_links declares no foreign key to devices.
  EXPECT_EQ(QueryTexts(*db, "SELECT remote_folder_id FROM folder_links"),
            std::set<std::string>{"r1"});
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM schema_version"), 6);
}

TEST(MigrationsTest, DatabaseAtVersionFourAppliesOnlyTheLaterMigrations) {
  testing::TempDir dir;
  const auto path = dir / "state.db";
  RawExec(path, kVersion0Schema);
  // Builds by hand what migrations 1 to 4 leave behind. The table and its version rows have to
  // agree, because the next start goes by the recorded version. The file row has eight values, the
  // last for the added file_mode.
  RawExec(path, R"sql(
    ALTER TABLE file_index ADD COLUMN file_mode INTEGER DEFAULT 0;
    ALTER TABLE devices ADD COLUMN last_seen_at INTEGER DEFAULT 0;
    CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL,
                                 description TEXT);
    INSERT INTO schema_version VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 1, 'c'), (4, 1, 'd');
    INSERT INTO folders VALUES ('f1', 'Docs', '/docs');
    INSERT INTO file_index VALUES ('f1', 'gone.txt', 1234, 0, 'deleted', 1, 0, 0);
  )sql");

  std::unique_ptr<DB> db;
  auto lines = PrintedLines([&] { db = MustOpen(path); });
  ASSERT_NE(db, nullptr);
  // The run begins after the highest recorded version, 4, so the closing line counts 2 migrations
  // and not 6.
  EXPECT_THAT(lines, ElementsAre("MIGRATIONS: Current database version: 4",
                                 "MIGRATIONS: Applying migration 5: Add deleted_at column for "
                                 "LWW tombstone tracking",
                                 "MIGRATIONS: Applying migration 6: Add s3_endpoints table for "
                                 "backup storage",
                                 "MIGRATIONS: Applied 2 migrations, now at version 6"));
  EXPECT_EQ(QueryInt(*db, "SELECT deleted_at FROM file_index"), 1234);
  // The earlier records are left alone: version 1 keeps its made-up description instead of the
  // real one.
  EXPECT_EQ(QueryText(*db, "SELECT description FROM schema_version WHERE version = 1"), "a");
}

TEST(MigrationsTest, FailedMigrationIsNotRecordedAndStopsTheRest) {
  testing::TempDir dir;
  const auto path = dir / "state.db";
  // A view where migration 3 expects a table: adding a column to it fails for good.
  RawExec(path, kVersion0Schema);
  // This database has no schema_version table, so the run starts at 0 and gets through migrations
  // 1 and 2 before it meets the view. The tombstone is there to show, at the end, that migration 5
  // did its work after the restart.
  RawExec(path, R"sql(
    DROP TABLE devices;
    CREATE VIEW devices AS SELECT 'p1' AS peer_id, 'laptop' AS name, 'key' AS public_key;
    INSERT INTO folders VALUES ('f1', 'Docs', '/docs');
    INSERT INTO file_index VALUES ('f1', 'gone.txt', 1000, 0, 'deleted', 1, 0);
  )sql");

  // Starts as an error with a text of its own, so if the lambda never ran, the message check below
  // would reveal it.
  Result<std::unique_ptr<DB>> failed = Error::Unknown("not run");
  auto lines = PrintedLines([&] { failed = NewDB(path); });
  ASSERT_FALSE(failed);
  // Unlike a duplicate column, this error does not count as already applied: opening fails as a
  // whole. The returned message has a prefix that the printed line does not.
  EXPECT_EQ(failed.error().message(), "failed to run migrations: Cannot add a column to a view");
  EXPECT_EQ(failed.error().code(), ErrorCode::kDatabase);
  EXPECT_EQ(lines.back(), "MIGRATIONS: Error applying migration 3: Cannot add a column to a view");
  EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("Applying migration 4"))));

  // Replace the view by an old devices table: the next start resumes at migration 3.
  RawExec(path, R"sql(
    DROP VIEW devices;
    CREATE TABLE devices (peer_id TEXT PRIMARY KEY, name TEXT NOT NULL, public_key TEXT NOT NULL,
                          paired_at INTEGER, status TEXT DEFAULT 'pending');
  )sql");
  std::unique_ptr<DB> db;
  lines = PrintedLines([&] { db = MustOpen(path); });
  ASSERT_NE(db, nullptr);
  // Version 2 shows that the first two migrations stayed recorded although the third failed. The
  // run then applies 3, 4, 5 and 6, hence the 4 in the closing line.
  EXPECT_EQ(lines.front(), "MIGRATIONS: Current database version: 2");
  EXPECT_EQ(lines.back(), "MIGRATIONS: Applied 4 migrations, now at version 6");
  EXPECT_EQ(QueryInt(*db, "SELECT deleted_at FROM file_index"), 1000);
}

// The statements of a migration and its record commit together, so a migration that fails
// half-way leaves nothing behind and runs whole at the next start.
TEST(MigrationsTest, MigrationFailingHalfWayIsRolledBack) {
  testing::TempDir dir;
  const auto path = dir / "state.db";
  RawExec(path, kVersion0Schema);
  // Sets the database to version 4 with a trigger that aborts any update of file_index. Migration
  // 5 can then add its column, but fails when it goes on to fill deleted_at for the tombstone,
  // which leaves a failure between two statements of one migration.
  RawExec(path, R"sql(
    ALTER TABLE file_index ADD COLUMN file_mode INTEGER DEFAULT 0;
    CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL,
                                 description TEXT);
    INSERT INTO schema_version VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 1, 'c'), (4, 1, 'd');
    ALTER TABLE devices ADD COLUMN last_seen_at INTEGER DEFAULT 0;
    INSERT INTO folders VALUES ('f1', 'Docs', '/docs');
    INSERT INTO file_index VALUES ('f1', 'gone.txt', 1000, 0, 'deleted', 1, 0, 0);
    CREATE TRIGGER no_updates BEFORE UPDATE ON file_index BEGIN SELECT RAISE(ABORT, 'frozen'); END;
  )sql");

  auto failed = NewDB(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to run migrations: frozen");

  RawExec(path, "DROP TRIGGER no_updates;");
  {
    // Looks at the file through a plain connection, because opening it through the store would run
    // the migration again and create the very column whose absence is being checked.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The column added by the first statement was rolled back with the failed update.
    EXPECT_NE(sqlite3_exec(raw, "SELECT deleted_at FROM file_index", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // Had the column survived the failure, this start would meet a duplicate column, the case that
  // elsewhere counts as already applied. The value 1000 shows that the filling step really ran
  // this time.
  auto db = MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(QueryInt(*db, "SELECT deleted_at FROM file_index"), 1000);
  EXPECT_EQ(QueryInt(*db, "SELECT max(version) FROM schema_version"), 6);
}

TEST(MigrationsTest, DeletingAFolderOrDeviceCascades) {
  testing::TempDir dir;
  auto db = MustOpen(dir / "state.db");
  ASSERT_NE(db, nullptr);
  // Folder f1 and device p1 each share rows with their counterparts f2 and p2, so the test can
  // tell the rows that must go from those that must stay.
  ASSERT_TRUE(db->Exec(R"sql(
    INSERT INTO folders VALUES ('f1', 'One', '/one'), ('f2', 'Two', '/two');
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p1', 'laptop', 'k1');
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p2', 'phone', 'k2');
    INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash)
      VALUES ('f1', 'a.txt', 1, 1, 'h'), ('f2', 'b.txt', 1, 1, 'h');
    INSERT INTO folder_shares (folder_id, peer_id) VALUES ('f1', 'p1'), ('f2', 'p1'), ('f2', 'p2');
    INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id)
      VALUES ('f1', 'r1', 'p1'), ('f2', 'r2', 'p1');
    INSERT INTO conflicts VALUES ('c1', 'f1', 'a.txt', 'x', 'y', 'p1', 1, 0);
    INSERT INTO pending_shares (remote_folder_id, peer_id) VALUES ('r9', 'p1');
  )sql"));

  // The result is 1 although rows in four other tables go as well: SQLite does not count rows
  // removed by a cascade among the changes of the statement.
  ASSERT_EQ(*db->Exec("DELETE FROM folders WHERE id = ?", {"f1"}), 1);
  for (const char* sql : {"SELECT count(*) FROM file_index WHERE folder_id = 'f1'",
                          "SELECT count(*) FROM folder_shares WHERE folder_id = 'f1'",
                          "SELECT count(*) FROM folder_links WHERE local_folder_id = 'f1'",
                          "SELECT count(*) FROM conflicts WHERE folder_id = 'f1'"}) {
    EXPECT_EQ(QueryInt(*db, sql), 0) << sql;
  }
  // The file of f2 is still there, so the cascade followed the folder and did not empty the table.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM file_index"), 1);

  ASSERT_EQ(*db->Exec("DELETE FROM devices WHERE peer_id = ?", {"p1"}), 1);
  // The share of f1 with p1 went with the folder and the share of f2 with p1 goes now, leaving p2
  // alone.
  EXPECT_EQ(QueryTexts(*db, "SELECT peer_id FROM folder_shares"), std::set<std::string>{"p2"});
  // Links and pending shares do not cascade from devices. Link r1 went with its folder, but r2
  // still names p1 after the device is gone, so code that deletes a device has to remove such rows
  // itself.
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM folder_links WHERE peer_id = 'p1'"), 1);
  EXPECT_EQ(QueryInt(*db, "SELECT count(*) FROM pending_shares WHERE peer_id = 'p1'"), 1);
}

// Each path fails at a different stage, and the prefix of the message tells which one.
TEST(NewDBTest, FailuresCarryTheStepThatFailed) {
  testing::TempDir dir;
  // A regular file stands where a directory is needed, both as the direct parent of the database
  // and one level higher.
  testing::WriteFile(dir / "plain", "not a directory");
  // SQLite does not read a file's header when opening it, so this file passes the open step and is
  // rejected at the first real access. The directory named like a database already fails to open.
  testing::WriteFile(dir / "garbage.db", std::string(4096, 'x'));
  std::filesystem::create_directories(dir / "a-directory.db");

  const struct {
    std::filesystem::path path;
    const char* want;
  } cases[] = {
      {dir / "plain/state.db", "failed to create db directory: mkdir "},
      {dir / "plain/sub/state.db", "failed to create db directory: mkdir "},
      {dir / "garbage.db", "failed to connect to database: file is not a database"},
      {dir / "a-directory.db", "failed to open database: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = NewDB(c.path);
    ASSERT_FALSE(db);
    // Compares the beginning alone, since the text after "mkdir " is not fixed by the table.
    EXPECT_THAT(db.error().message(), StartsWith(c.want));
  }
  // The garbage file is left as it was.
  EXPECT_EQ(testing::ReadFile(dir / "garbage.db"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace lorvane::state
