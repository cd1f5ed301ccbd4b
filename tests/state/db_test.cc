/*
 * Exercises the SQLite-backed store through its public calls: first raw statements, queries and
 * transactions, then the file index and folder lookups kept in the same database. The fixture
 * seeds a folder f1 before each test, because index rows carry a foreign key to folders and could
 * not be inserted without it. Tests write through the store's methods or plain SQL, then read back
 * either through the index methods or straight from the stored columns. A deletion is mostly a row
 * that stays behind with its flag and time set, a tombstone, so many checks concern what such a
 * row keeps and when it goes.
 */
#include "state/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/helpers.h"
#include "testing/testing.h"

namespace lorvane::state {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// gtest constructs a new fixture object for each test, so rows written by one test are not there
// for the next.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_ / "state.db");
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null db_.
    ASSERT_NE(db_, nullptr);
    AddFolder("f1", "/data/one");
  }

  // ASSERT_TRUE returns from this helper only: a failed insert is recorded, but the calling test
  // carries on. The label is derived from the id, f1 giving label-f1, which the GetFolder test
  // expects.
  void AddFolder(const std::string& id, const std::string& path) {
    ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {id, "label-" + id, path}));
  }

  // Adds a live file row with fixed values.
  void AddFile(const std::string& folder, const std::string& path) {
    // Later expectations count on these numbers: size 10 gives folder totals of 10 and 20 bytes
    // for one and two files, and time 100 is what an untouched row must still show.
    ASSERT_TRUE(db_->UpdateFile(folder, path, 10, core::FromUnixSeconds(100), "hash", false, 0644));
  }

  // is_deleted, modified_unix and deleted_at of one row.
  struct RowState {
    // The -1 defaults match no state the tests expect, so a row that was not read cannot pass for
    // a live row or a tombstone.
    int64_t is_deleted = -1;
    int64_t modified_unix = -1;
    int64_t deleted_at = -1;
    bool operator==(const RowState&) const = default;
    // gtest finds this by argument-dependent lookup and uses it to print both states when a
    // comparison fails.
    friend void PrintTo(const RowState& s, std::ostream* os) {
      *os << "{is_deleted " << s.is_deleted << ", modified_unix " << s.modified_unix
          << ", deleted_at " << s.deleted_at << "}";
    }
  };
  RowState StateOf(const std::string& folder, const std::string& path) {
    RowState s;
    auto read = db_->QueryRow(
        "SELECT is_deleted, modified_unix, deleted_at FROM file_index WHERE folder_id = ? AND "
        "relative_path = ?",
        {folder, path}, [&](const Row& row) {
          // The braces fill the fields in declaration order, so the SELECT list above must keep
          // the same order as RowState.
          s = {row.Int(0), row.Int(1), row.Int(2)};
          return OkStatus();
        });
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. A missing row is reported here with its path and the defaults are returned.
    EXPECT_TRUE(read) << path;
    return s;
  }

  // Declared before db_ so that it is destroyed after it: members go in reverse order, and the
  // database object must be gone before its directory.
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// --- statement layer ---

TEST_F(DBTest, ExecRunsBatchesAndBindsValuesVerbatim) {
  ASSERT_TRUE(db_->Exec(R"sql(
    -- two statements and comments in one batch
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p1', 'one', 'k');
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p2', 'two', 'k'); -- trailing
  )sql"));
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM devices"), 2);

  // The text holds a quote and a whole statement. It must come back unchanged, which shows that
  // arguments are bound as data and never spliced into the SQL.
  const std::string hostile = "x'); DROP TABLE devices; --";
  // Arguments bind to the question marks in order. The pattern p% matches both p1 and p2, hence
  // the two changed rows below.
  auto changed = db_->Exec("UPDATE devices SET name = ?, paired_at = ? WHERE peer_id LIKE ?",
                           {hostile, int64_t{7}, "p%"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(QueryText(*db_, "SELECT name FROM devices WHERE peer_id = ?", {"p1"}), hostile);
  EXPECT_EQ(QueryInt(*db_, "SELECT paired_at FROM devices WHERE peer_id = ?", {"p2"}), 7);

  // DDL and queries change no rows.
  EXPECT_EQ(*db_->Exec("CREATE TABLE IF NOT EXISTS scratch (x)"), 0);
  // SQLite's own change counter keeps the figure of the last INSERT, UPDATE or DELETE on a
  // connection, so the 2 from the update above must not show through here.
  EXPECT_EQ(*db_->Exec("SELECT 1"), 0);

  // One value for two parameters is refused, not run with the second left NULL; the check with two
  // values for one parameter covers the opposite mismatch.
  auto bad_args = db_->Exec("SELECT ?, ?", {int64_t{1}});
  ASSERT_FALSE(bad_args);
  EXPECT_EQ(bad_args.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_FALSE(db_->Exec("SELECT ?", {int64_t{1}, int64_t{2}}));
}

TEST_F(DBTest, BatchStopsAtTheFirstFailingStatement) {
  auto done = db_->Exec(R"sql(
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p1', 'one', 'k');
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p1', 'dup', 'k');
    INSERT INTO devices (peer_id, name, public_key) VALUES ('p3', 'three', 'k');
  )sql");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), ErrorCode::kDatabase);
  // SQLite's own message, with no prefix added by Exec.
  EXPECT_EQ(done.error().message(), "UNIQUE constraint failed: devices.peer_id");
  // Finding p1 alone shows two things: the insert before the failure stays, as Exec does not wrap
  // a batch in a transaction, and the p3 insert after it never ran.
  EXPECT_EQ(QueryTexts(*db_, "SELECT peer_id FROM devices"), std::set<std::string>{"p1"});
}

TEST_F(DBTest, QueryRowWithoutRowsIsNotFoundAndRowErrorsStopTheQuery) {
  auto missing = db_->QueryRow("SELECT id FROM folders WHERE id = ?", {"nope"},
                               [](const Row&) { return OkStatus(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message(), "no rows in result set");

  // With f1 alone the callback would run once in any case; a second row is needed for the count of
  // 1 to prove that the error stopped the query.
  AddFolder("f2", "/data/two");
  int calls = 0;
  auto stopped = db_->Query("SELECT id FROM folders", {}, [&](const Row&) -> Status {
    ++calls;
    return Error::Invalid("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 1);

  // Text does not fail on a NULL column, so a caller that has to tell NULL from a stored text must
  // ask IsNull.
  auto null_text = db_->QueryRow("SELECT NULL, 2.5", {}, [](const Row& row) {
    EXPECT_TRUE(row.IsNull(0));
    EXPECT_EQ(row.Text(0), "");
    EXPECT_EQ(row.Double(1), 2.5);
    return OkStatus();
  });
  EXPECT_TRUE(null_text);
  // Query accepts a single statement, unlike Exec, which runs batches.
  EXPECT_FALSE(db_->Query("SELECT 1; SELECT 2", {}, [](const Row&) { return OkStatus(); }));
}

TEST_F(DBTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    // Without a column list SQLite wants a value for each column, so adding a column to folders
    // means changing these inserts.
    ASSERT_TRUE(tx->Exec("INSERT INTO folders VALUES (?, ?, ?)", {"t1", "T", "/t1"}));
    // The count of 1 shows the delete took effect inside the transaction. After the rollback f1
    // must be back and t1 gone.
    EXPECT_EQ(*tx->Exec("DELETE FROM folders WHERE id = ?", {"f1"}), 1);
  }  // dropped without Commit
  EXPECT_EQ(QueryTexts(*db_, "SELECT id FROM folders"), std::set<std::string>{"f1"});

  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  // The open transaction travels with the move: from here on it is used and committed through the
  // new object only.
  Tx moved = std::move(*tx);
  ASSERT_TRUE(moved.Exec("INSERT INTO folders VALUES (?, ?, ?)", {"t2", "T", "/t2"}));
  std::string label;
  ASSERT_TRUE(moved.QueryRow("SELECT label FROM folders WHERE id = ?", {"t2"}, [&](const Row& r) {
    label = r.Text(0);
    return OkStatus();
  }));
  EXPECT_EQ(label, "T");
  ASSERT_TRUE(moved.Commit());
  EXPECT_EQ(QueryTexts(*db_, "SELECT id FROM folders"), (std::set<std::string>{"f1", "t2"}));

  // A finished transaction refuses both statements and a second Commit, instead of running them
  // outside any transaction.
  auto after = moved.Exec("DELETE FROM folders");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "transaction has already been committed or rolled back");
  EXPECT_FALSE(moved.Commit());
}

// In SQLite foreign_keys, busy_timeout and synchronous belong to a connection, not to the database
// file, so setting them on the first connection alone would leave the others with defaults.
TEST_F(DBTest, EveryPooledConnectionHasTheSettings) {
  // While the first connection is busy with this query, every call below gets another one.
  auto outer = db_->Query("SELECT id FROM folders", {}, [&](const Row&) {
    EXPECT_EQ(QueryInt(*db_, "PRAGMA foreign_keys"), 1);
    // Milliseconds: a connection waits up to 30 seconds for a lock before it reports the database
    // as busy.
    EXPECT_EQ(QueryInt(*db_, "PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(QueryInt(*db_, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(QueryText(*db_, "PRAGMA journal_mode"), "wal");

    auto plain =
        db_->UpdateFile("no-such-folder", "a.txt", 1, core::FromUnixSeconds(1), "h", false, 0);
    // The lambda returns a Status, so the fatal ASSERT macros would not compile in it; the
    // explicit checks keep error() from being called on a success.
    EXPECT_FALSE(plain);
    if (!plain) {
      EXPECT_EQ(plain.error().message(), "update file failed: FOREIGN KEY constraint failed");
    }

    auto tx = db_->Begin();
    EXPECT_TRUE(tx);
    if (tx) {
      // The folder f1 exists, so the peer id is what violates the key. The message comes without a
      // prefix here, whereas UpdateFile puts its own in front.
      auto in_tx = tx->Exec("INSERT INTO folder_shares (folder_id, peer_id) VALUES (?, ?)",
                            {"f1", "no-such-peer"});
      EXPECT_FALSE(in_tx);
      if (!in_tx) {
        EXPECT_EQ(in_tx.error().message(), "FOREIGN KEY constraint failed");
      }
    }
    return OkStatus();
  });
  EXPECT_TRUE(outer);
}

TEST_F(DBTest, ConcurrentWritersAllSucceed) {
  constexpr int kThreads = 6;
  // Has to stay a multiple of 4 for the counter check at the end: i = 0, 4, ..., 36 gives 10
  // increments per thread, 60 over 6 threads, which equals 240 / 4.
  constexpr int kWrites = 40;
  std::atomic<int> failures{0};
  // Each thread writes only its own slot, so no lock is needed. A slot keeps the last message of
  // its thread, while the atomic counts every failure.
  std::vector<std::string> errors(kThreads);
  {
    // The jthreads join when this block closes, so the checks below run after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        auto fail = [&](const Error& e) {
          ++failures;
          errors[t] = e.message();
        };
        for (int i = 0; i < kWrites; ++i) {
          std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
          if (auto s = db_->UpdateFile("f1", path, i, core::FromUnixSeconds(i), "h", false, 0);
              !s) {
            fail(s.error());
          }
          if (i % 4 == 0) {
            // A read-modify-write in a transaction: the counter never loses an increment.
            auto tx = db_->Begin();
            if (!tx) {
              fail(tx.error());
              continue;
            }
            // Two transactions that both read 5 would both write 6. The final size reveals such a
            // lost step, and an error from either one adds to the failure count.
            int64_t size = 0;
            // Not found is expected for whichever thread comes first: size stays 0 and the upsert
            // below creates the row with 1.
            if (auto s = tx->QueryRow(
                    "SELECT size FROM file_index WHERE folder_id = 'f1' AND relative_path = ?",
                    {"counter"},
                    [&](const Row& r) {
                      size = r.Int(0);
                      return OkStatus();
                    });
                !s && !s.error().Is(ErrorCode::kNotFound)) {
              fail(s.error());
            }
            if (auto s = tx->Exec(
                    "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, "
                    "version_hash) VALUES ('f1', 'counter', 0, ?, 'h') ON CONFLICT DO UPDATE SET "
                    "size = excluded.size",
                    {size + 1});
                !s) {
              fail(s.error());
            }
            if (auto s = tx->Commit(); !s) fail(s.error());
          }
          // Reads the whole folder while other threads write, so readers are tested against
          // writers as well as writers against each other.
          if (auto index = db_->GetIndex("f1"); !index) fail(index.error());
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(errors);
  // The counter row sits in the same table and folder, so it has to be left out to get 6 * 40 =
  // 240 files.
  EXPECT_EQ(QueryInt(*db_, "SELECT count(*) FROM file_index WHERE relative_path != 'counter'"),
            kThreads * kWrites);
  EXPECT_EQ(QueryInt(*db_, "SELECT size FROM file_index WHERE relative_path = 'counter'"),
            kThreads * kWrites / 4);
}

TEST_F(DBTest, ClosedStoreRefusesCalls) {
  db_->Close();
  auto exec = db_->Exec("SELECT 1");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), "database is closed");
  EXPECT_FALSE(db_->Begin());
  auto index = db_->GetIndex("f1");
  ASSERT_FALSE(index);
  // GetIndex puts its own prefix before the store's error, while Exec passes it on bare.
  EXPECT_EQ(index.error().message(), "query index failed: database is closed");
}

// --- index operations ---

TEST_F(DBTest, GetIndexReturnsEntriesAndTombstonesButNoTemporaryFiles) {
  // A second folder with a row of its own shows that the index is filtered by folder: other.txt
  // must not appear in the result.
  AddFolder("f2", "/data/two");
  ASSERT_TRUE(db_->UpdateFile("f1", "a.txt", 12, core::FromUnixSeconds(1700000000),
                              std::string(64, 'a'), false, 0640));
  ASSERT_TRUE(
      db_->UpdateFile("f1", "dir", 0, core::FromUnixSeconds(5), core::kDirectoryHash, true, 0755));
  ASSERT_TRUE(db_->MarkDeleted("f1", "b.txt", core::FromUnixSeconds(1700000100), ""));
  // These rows do get stored; reading leaves them out. The names put the marker at the end, in a
  // subdirectory, and with more text after it, and all three must be recognised.
  for (const char* tmp : {"a.txt.tmp-lorvane", "dir/c.bin.tmp-lorvane-push", "x.tmp-lorvane.1"}) {
    AddFile("f1", tmp);
  }
  AddFile("f2", "other.txt");
  // Plain SQL is used to get a NULL mode into the row. It reads as mode 0, unlike a NULL
  // is_directory, which makes the whole read fail.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO file_index (folder_id, relative_path, modified_unix, size, "
                "version_hash, file_mode) VALUES ('f1', 'nomode', 9, 1, 'h', NULL)"));

  auto index = db_->GetIndex("f1");
  ASSERT_TRUE(index) << index.error().message();
  using core::FileMetadata;
  // The fields are path, time, size, hash, deleted flag, directory flag and mode; the two adjacent
  // booleans are easy to swap.
  std::unordered_map<std::string, FileMetadata> want = {
      {"a.txt", FileMetadata{"a.txt", core::FromUnixSeconds(1700000000), 12, std::string(64, 'a'),
                             false, false, 0640}},
      {"dir", FileMetadata{"dir", core::FromUnixSeconds(5), 0, "directory", false, true, 0755}},
      {"b.txt",
       FileMetadata{"b.txt", core::FromUnixSeconds(1700000100), 0, "deleted", true, false, 0}},
      {"nomode", FileMetadata{"nomode", core::FromUnixSeconds(9), 1, "h", false, false, 0}},
  };
  EXPECT_EQ(*index, want);
  // An unknown folder is not an error but an empty index.
  EXPECT_TRUE(db_->GetIndex("unknown")->empty());
}

// Snapshots and summaries are cached; every way the index can change must show in the next read.
TEST_F(DBTest, IndexSnapshotAndSummaryFollowEveryKindOfWrite) {
  AddFolder("f2", "/data/two");
  AddFile("f1", "a.txt");
  AddFile("f2", "other.txt");
  const auto paths = [&](const std::string& folder) {
    auto snapshot = db_->GetIndexSnapshot(folder);
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    std::set<std::string> out;
    if (snapshot) {
      // The first star opens the result, the second the shared snapshot. Tombstones are part of a
      // snapshot, so they are skipped here to leave the live paths.
      for (const auto& [path, meta] : **snapshot) {
        if (!meta.is_deleted) out.insert(path);
      }
    }
    return out;
  };
  const auto summary = [&](const std::string& folder) {
    auto s = db_->GetFolderSummary(folder);
    EXPECT_TRUE(s) << s.error().message();
    // The -1 pair matches no expected summary, so a failed call cannot pass for an empty folder.
    return s ? std::pair(s->file_count, s->total_size) : std::pair<int64_t, int64_t>(-1, -1);
  };

  auto first = db_->GetIndexSnapshot("f1");
  ASSERT_TRUE(first);
  auto again = db_->GetIndexSnapshot("f1");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get()) << "an unchanged index is not read again";
  EXPECT_EQ(summary("f1"), (std::pair<int64_t, int64_t>(1, 10)));

  // The steps build on each other and their order matters. Live bytes run 10 + 10 = 20, then 10
  // once a.txt is deleted, 99 after the resize, 99 + 1 = 100 with c.txt, still 100 after the
  // rollback, and 0 at the end.
  const struct {
    const char* what;
    std::function<void()> write;
    std::set<std::string> f1;
    std::pair<int64_t, int64_t> f1_summary;
  } steps[] = {
      {"UpdateFile", [&] { AddFile("f1", "b.txt"); }, {"a.txt", "b.txt"}, {2, 20}},
      {"MarkDeleted",
       [&] { ASSERT_TRUE(db_->MarkDeleted("f1", "a.txt", core::FromUnixSeconds(200), "")); },
       {"b.txt"},
       {1, 10}},
      {"plain statement",
       [&] {
         // Writes to the table without going through an index method, so noticing changes only in
         // UpdateFile and MarkDeleted would leave the old size of 10 in the summary.
         ASSERT_TRUE(db_->Exec("UPDATE file_index SET size = 99 WHERE relative_path = 'b.txt'"));
       },
       {"b.txt"},
       {1, 99}},
      {"committed transaction",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(
             tx->Exec("INSERT INTO file_index (folder_id, relative_path, modified_unix, "
                      "size, version_hash) VALUES ('f1', 'c.txt', 1, 1, 'h')"));
         // Inside the transaction other readers still see the committed index.
         EXPECT_EQ(paths("f1"), (std::set<std::string>{"b.txt"}));
         // The read just before may have cached the index without c.txt, so the commit itself has
         // to make that copy stale; doing so at the insert alone would be too early.
         ASSERT_TRUE(tx->Commit());
       },
       {"b.txt", "c.txt"},
       {2, 100}},
      {"rolled back transaction",
       [&] {
         auto tx = db_->Begin();
         ASSERT_TRUE(tx);
         // The transaction is dropped when the lambda returns, which rolls the delete back, so
         // c.txt must still be listed.
         ASSERT_TRUE(tx->Exec("DELETE FROM file_index WHERE relative_path = 'c.txt'"));
       },
       {"b.txt", "c.txt"},
       {2, 100}},
      {"folder removed",
       [&] { ASSERT_TRUE(db_->Exec("DELETE FROM folders WHERE id = 'f1'")); },
       {},
       {0, 0}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(paths("f1"), step.f1);
    EXPECT_EQ(summary("f1"), step.f1_summary);
    // The other folder is checked after each step too, so a write to f1 that disturbed f2's rows
    // or its cached snapshot would show.
    EXPECT_EQ(paths("f2"), (std::set<std::string>{"other.txt"}));
  }
  // first was taken when f1 held a.txt alone, so a refresh has to build a new map rather than edit
  // the one readers already hold.
  EXPECT_EQ(first->get()->size(), 1u) << "a snapshot handed out never changes";
}

TEST_F(DBTest, GetIndexFailsOnANullFlag) {
  AddFile("f1", "ok.txt");
  ASSERT_TRUE(
      db_->Exec("INSERT INTO file_index (folder_id, relative_path, modified_unix, size, "
                "version_hash, is_directory) VALUES ('f1', 'bad', 1, 1, 'h', NULL)"));
  auto index = db_->GetIndex("f1");
  ASSERT_FALSE(index);
  // One unreadable row fails the whole read, although ok.txt is fine; the caller gets an error
  // rather than an index with an entry quietly missing.
  EXPECT_THAT(index.error().message(), StartsWith("scan index failed: "));
  EXPECT_THAT(index.error().message(), HasSubstr("is_directory"));
}

TEST_F(DBTest, UpdateFileRevivesATombstone) {
  ASSERT_TRUE(db_->MarkDeleted("f1", "a.txt", core::FromUnixSeconds(500), "oldhash"));
  // A time with a fraction is stored as its whole second.
  ASSERT_TRUE(db_->UpdateFile("f1", "a.txt", 42, core::FromUnixSeconds(900) + 700ms, "newhash",
                              false, 0600));
  // Reviving clears deleted_at as well as the flag, and the time 900.7 is stored as 900.
  EXPECT_EQ(StateOf("f1", "a.txt"), (RowState{0, 900, 0}));
  auto index = db_->GetIndex("f1");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->at("a.txt"), (core::FileMetadata{"a.txt", core::FromUnixSeconds(900), 42,
                                                    "newhash", false, false, 0600}));

  // Every recorded field follows the newest call.
  ASSERT_TRUE(
      db_->UpdateFile("f1", "a.txt", 0, core::FromUnixSeconds(901), "directory", true, 0755));
  EXPECT_EQ(
      db_->GetIndex("f1")->at("a.txt"),
      (core::FileMetadata{"a.txt", core::FromUnixSeconds(901), 0, "directory", false, true, 0755}));
}

TEST_F(DBTest, MarkDeletedCreatesOrUpdatesTombstones) {
  // Never indexed: a bare tombstone.
  ASSERT_TRUE(db_->MarkDeleted("f1", "new.txt", core::FromUnixSeconds(300), ""));
  // The deletion time goes into both modified_unix and deleted_at.
  EXPECT_EQ(StateOf("f1", "new.txt"), (RowState{1, 300, 300}));
  EXPECT_EQ(
      db_->GetIndex("f1")->at("new.txt"),
      (core::FileMetadata{"new.txt", core::FromUnixSeconds(300), 0, "deleted", true, false, 0}));

  // Indexed: size, directory flag and mode stay; hash and time follow the deletion.
  ASSERT_TRUE(db_->UpdateFile("f1", "old.txt", 77, core::FromUnixSeconds(100), "h1", false, 0640));
  ASSERT_TRUE(db_->MarkDeleted("f1", "old.txt", core::FromUnixSeconds(400), "h2"));
  EXPECT_EQ(StateOf("f1", "old.txt"), (RowState{1, 400, 400}));
  EXPECT_EQ(
      db_->GetIndex("f1")->at("old.txt"),
      (core::FileMetadata{"old.txt", core::FromUnixSeconds(400), 77, "h2", true, false, 0640}));

  // Already deleted: takes the new time and hash.
  ASSERT_TRUE(db_->MarkDeleted("f1", "old.txt", core::FromUnixSeconds(450), ""));
  EXPECT_EQ(StateOf("f1", "old.txt"), (RowState{1, 450, 450}));
  EXPECT_EQ(db_->GetIndex("f1")->at("old.txt").version_hash, "deleted");

  // Marking an unknown path creates a row, so an unknown folder runs into the foreign key instead
  // of being a silent no-op.
  auto failed = db_->MarkDeleted("no-such-folder", "x", core::FromUnixSeconds(1), "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mark deleted failed: FOREIGN KEY constraint failed");
}

TEST_F(DBTest, MarkChildrenDeletedMatchesTheDirectoryLiterally) {
  // Each directory has lookalikes that a loose match would catch: docs2 and docsx if the slash
  // were forgotten, Docs if case were folded, axb if _ were a wildcard, 50x and 5000 if % were
  // one, wx and the double backslash if the backslash were taken as an escape. The row docs itself
  // must stay live, as only children are marked.
  const std::vector<std::string> paths = {
      "docs",        "docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "Docs/d.txt",
      "docsx/e.txt", "a_b/f.txt",  "axb/g.txt",      "50%/h.txt",   "50x/i.txt",
      "5000/j.txt",  "w\\x/k.txt", "wx/l.txt",       "w\\\\x/m.txt"};
  const struct {
    const char* directory;
    std::set<std::string> marked;
  } cases[] = {
      // Byte for byte: the folder may sit on a file system where Docs is another directory.
      {"docs", {"docs/a.txt", "docs/sub/b.txt"}},
      {"a_b", {"a_b/f.txt"}},
      {"50%", {"50%/h.txt"}},
      {"w\\x", {"w\\x/k.txt"}},
      {"missing", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    // A folder per case gives each one a full set of live rows, so marks made by an earlier case
    // cannot satisfy a later one.
    const std::string folder = "case" + std::to_string(n++);
    AddFolder(folder, "/cases/" + folder);
    for (const auto& p : paths) AddFile(folder, p);
    ASSERT_TRUE(db_->MarkChildrenDeleted(folder, c.directory, core::FromUnixSeconds(5000)));
    for (const auto& p : paths) {
      // A row outside the directory must keep exactly what AddFile wrote: live, time 100, no
      // deletion time.
      RowState want = c.marked.count(p) ? RowState{1, 5000, 5000} : RowState{0, 100, 0};
      EXPECT_EQ(StateOf(folder, p), want) << p;
    }
  }

  // Rows already deleted keep their time; rows of other folders are untouched.
  AddFile("f1", "docs/a.txt");
  AddFile("f1", "docs/old.txt");
  ASSERT_TRUE(db_->MarkDeleted("f1", "docs/old.txt", core::FromUnixSeconds(200), ""));
  ASSERT_TRUE(db_->MarkChildrenDeleted("f1", "docs", core::FromUnixSeconds(6000)));
  EXPECT_EQ(StateOf("f1", "docs/old.txt"), (RowState{1, 200, 200}));
  EXPECT_EQ(StateOf("f1", "docs/a.txt"), (RowState{1, 6000, 6000}));
  EXPECT_EQ(StateOf("case0", "docs2/c.txt"), (RowState{0, 100, 0}));

  db_->Close();
  auto closed = db_->MarkChildrenDeleted("f1", "docs", core::FromUnixSeconds(1));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database is closed");  // not wrapped
}

TEST_F(DBTest, EntriesUnderAPathAreThePathAndItsDescendantsByteForByte) {
  // In byte order - and . come just before the slash and 0 just after it, so docs-old, docs.txt
  // and docs0 are the neighbours that a range with wrong bounds would let in.
  for (const char* p : {"docs", "docs/a.txt", "docs/sub/b.txt", "docs.txt", "docs-old/c.txt",
                        "docs0/d.txt", "docs2/e.txt", "Docs/f.txt", "doc/g.txt", "a_b/h.txt",
                        "axb/i.txt", "50%/j.txt", "5000/k.txt"}) {
    AddFile("f1", p);
  }
  ASSERT_TRUE(db_->MarkDeleted("f1", "docs/gone.txt", core::FromUnixSeconds(300), ""));
  // Unlike MarkChildrenDeleted, the path's own row is included where there is one. docs/sub has
  // none and still yields its child, and a plain file yields just itself.
  const struct {
    const char* path;
    std::set<std::string> rows;
  } cases[] = {
      {"docs", {"docs", "docs/a.txt", "docs/sub/b.txt", "docs/gone.txt"}},
      {"docs/sub", {"docs/sub/b.txt"}},
      {"docs/a.txt", {"docs/a.txt"}},
      {"a_b", {"a_b/h.txt"}},
      {"50%", {"50%/j.txt"}},
      {"missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto rows = db_->GetEntriesUnder("f1", c.path);
    ASSERT_TRUE(rows);
    std::set<std::string> got;
    for (const auto& [path, entry] : *rows) got.insert(path);
    EXPECT_EQ(got, c.rows);
  }
  EXPECT_TRUE(db_->GetEntriesUnder("f1", "docs")->at("docs/gone.txt").is_deleted);
}

TEST_F(DBTest, CleanupExpiredTombstonesDeletesOnlyOldTombstones) {
  // Cleanup takes an age in days and no reference time, so the rows are dated relative to the
  // current clock. A full day on either side of the 30 keeps the running time of the test from
  // mattering.
  const auto now = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  ASSERT_TRUE(db_->MarkDeleted("f1", "old", now - 31 * day, ""));
  ASSERT_TRUE(db_->MarkDeleted("f1", "young", now - 29 * day, ""));
  // Far older than the limit but not deleted: age alone must not remove a row.
  ASSERT_TRUE(db_->UpdateFile("f1", "live", 1, now - 400 * day, "h", false, 0));
  ASSERT_TRUE(
      db_->Exec("INSERT INTO file_index (folder_id, relative_path, modified_unix, size, "
                "version_hash, is_deleted, deleted_at) VALUES ('f1', 'undated', 1, 0, "
                "'deleted', 1, 0)"));

  auto removed = db_->CleanupExpiredTombstones(30);
  ASSERT_TRUE(removed);
  // Only old goes. The undated tombstone has deleted_at 0, which read as a time would be 1970 and
  // long expired, so zero has to count as no date.
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(QueryTexts(*db_, "SELECT relative_path FROM file_index"),
            (std::set<std::string>{"young", "live", "undated"}));
  EXPECT_EQ(*db_->CleanupExpiredTombstones(30), 0);
}

TEST_F(DBTest, GetFolderByIdAndByExactPath) {
  auto by_id = db_->GetFolder("f1");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->id, "f1");
  EXPECT_EQ(by_id->label, "label-f1");
  EXPECT_EQ(by_id->local_path, "/data/one");
  EXPECT_TRUE(by_id->shared_with.empty());

  auto by_path = db_->GetFolderByPath("/data/one");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->id, "f1");

  // Paths are compared exactly: a difference in case or a trailing slash already means not found.
  // Both lookups pass on the plain QueryRow error without a prefix.
  for (auto missing : {db_->GetFolder("unknown"), db_->GetFolderByPath("/DATA/one"),
                       db_->GetFolderByPath("/data/one/")}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
    EXPECT_EQ(missing.error().message(), "no rows in result set");
  }
}

}  // namespace
}  // namespace lorvane::state
