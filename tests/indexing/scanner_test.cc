/*
 * Runs the scanner on real files and a real state database, both inside a temporary directory made
 * for each test. A typical test puts files in the folder, creates a scanner, scans, and then reads
 * the file_index rows back to compare live paths, tombstones, hashes and times. File times are set
 * by hand, because time and size decide whether a known file is hashed again. Options supply what
 * is hard to provoke otherwise: a clock, listing errors, a hook after the walk and claims on files
 * being transferred. The hash and private-directory helpers are tested on their own, without the
 * database.
 */
#include "indexing/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "indexing/ignore.h"
#include "state/db.h"
#include "testing/testing.h"
#include "util/files.h"
#include "util/sha256.h"

namespace lorvane::indexing {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::TempDir;
using lorvane::testing::WaitUntil;
using lorvane::testing::WriteFile;
using namespace std::chrono_literals;

// SHA-256 in hex of the empty input, of "abc" and of "hello world" with a newline. Being
// constants, they check the project's hash code without relying on it.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kHelloSha[] = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";

// A time with a fraction, well in the past, so files carrying it are not "recently written".
const core::Time kOld = core::FromUnixSeconds(1'600'000'000) + 300ms;

// Sets access and modification time together, on a link itself and not on its target. The time
// must not lie before 1970, or tv_nsec would turn negative. A failed ASSERT leaves only this
// helper: the calling test runs on, already marked as failed.
void SetMtime(const fs::path& path, core::Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  struct timespec times[2];
  // Splits the count into whole seconds and the rest: kOld gives 1'600'000'000 in tv_sec and
  // 300'000'000 in tv_nsec.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// One file_index row as stored.
struct Row {
  // Whole seconds; the fraction of the file's time is not stored, so two writes within one second
  // look alike here.
  int64_t modified = 0;
  int64_t size = 0;
  std::string hash;
  bool deleted = false;
  bool dir = false;
  // Also 0 when the column is NULL, through the COALESCE in Get.
  int64_t mode = 0;
  // Unix seconds; 0 in a live row and in a tombstone without a date.
  int64_t deleted_at = 0;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lies beside the folder and not in it, so a scan never meets the database's own
    // files.
    auto db = state::NewDB(tmp_ / "state" / "state.db");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(db).value();
    root_ = tmp_ / "Folder";
    fs::create_directories(root_);
    folder_ = core::Folder{"f-1", "Docs", root_.string(), {}, 0, 0};
    // CleanupOrphanedTempFiles takes no folder, so it can learn of this one only from the folders
    // table. The struct serves the calls that do take a folder, and the two must name the same
    // path.
    ASSERT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {folder_.id, folder_.label, folder_.local_path}));
  }

  // A scanner whose background clean-up stays out of the way unless a test asks for it.
  std::unique_ptr<Scanner> Make(ScannerOptions options = {}) {
    // Ten seconds is read as "not set by the test" and raised to an hour. A test can ask for
    // another delay, but not for exactly ten seconds.
    if (options.orphan_cleanup_delay == std::chrono::milliseconds(10'000)) {
      options.orphan_cleanup_delay = std::chrono::hours(1);
    }
    return NewScanner(*db_, std::move(options));
  }

  // Writes a file with an old modification time, so rescans trust its row.
  void Put(const std::string& rel, std::string_view content, core::Time mtime = kOld) {
    WriteFile(root_ / rel, content);
    // The time is set after the write, which would otherwise move it to the present.
    SetMtime(root_ / rel, mtime);
  }

  // Empty when there is no row, since the callback then does not run. The query's status is
  // dropped, so an SQL error looks the same. Tests that write Get(...)->hash rely on the row being
  // there.
  std::optional<Row> Get(const std::string& rel) {
    std::optional<Row> row;
    (void)db_->QueryRow(
        "SELECT modified_unix, size, version_hash, is_deleted, is_directory, "
        "COALESCE(file_mode, 0), deleted_at FROM file_index WHERE folder_id = ? AND "
        "relative_path = ?",
        {folder_.id, rel}, [&](const state::Row& r) {
          row =
              Row{r.Int(0), r.Int(1), r.Text(2), r.Int(3) != 0, r.Int(4) != 0, r.Int(5), r.Int(6)};
          return OkStatus();
        });
    return row;
  }

  // Relative paths of the folder's rows: live ones, or tombstones.
  std::vector<std::string> Paths(bool deleted) {
    // Rows come sorted by path, and the expected lists have to be written in that order:
    // "a_b/old", then "a_b/sub/y", then "a_b/x".
    std::vector<std::string> out;
    (void)db_->Query(
        "SELECT relative_path FROM file_index WHERE folder_id = ? AND is_deleted = ? "
        "ORDER BY relative_path",
        {folder_.id, int64_t{deleted}}, [&](const state::Row& r) {
          out.push_back(r.Text(0));
          return OkStatus();
        });
    return out;
  }

  // Writes a row past the scanner, as an earlier run or another writer would have left it. The
  // time 1 and the size 7 are easy to recognise later: a tombstone keeps the 7 and replaces the 1.
  void InsertRow(const std::string& rel, bool deleted, int64_t deleted_at,
                 const std::string& hash = "h") {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
        "is_deleted, is_directory, deleted_at) VALUES (?, ?, 1, 7, ?, ?, 0, ?)",
        {folder_.id, rel, hash, int64_t{deleted}, deleted_at}));
  }

  // Declared first and so destroyed last: the database object goes before the directory that holds
  // its file. Scanners, which work on *db_, are locals of the tests and go before both.
  TempDir tmp_;
  std::unique_ptr<state::DB> db_;
  fs::path root_;
  core::Folder folder_;
};

// Each content is hashed from a file and from memory and must give the same digest both ways. The
// largest has 3 * 1'048'576 + 17 = 3'145'745 bytes; the odd 17 make the last read of a file a
// short one.
TEST(FileHashTest, MatchesKnownDigests) {
  TempDir dir;
  const struct {
    std::string content;
    const char* want;
  } cases[] = {
      {"", kEmptySha},
      {"abc", kAbcSha},
      {"hello world\n", kHelloSha},
      {std::string(70000, 'x'), "bca09f4a757d5571c7d9f3341d4301f3c391c090826acc1a3013c6bcb7c01722"},
      // Larger than one read buffer.
      {std::string(3 * (1 << 20) + 17, 'a'),
       "8cb91458835f2fefeb12cf01e67a7ea18523a0567d4835a974dc04c2ddbb955b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.size());
    WriteFile(dir / "f", c.content);
    auto hash = util::HashFile(dir / "f");
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_EQ(*hash, c.want);
    EXPECT_EQ(util::Sha256Hex(c.content), c.want);
  }

  // Incremental updates give the one-shot digest; Reset starts over.
  util::Sha256 h;
  h.Update("a");
  // An empty update in the middle must leave the digest as it is.
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(h.FinalHex(), kAbcSha);
  h.Reset();
  EXPECT_EQ(h.FinalHex(), kEmptySha);

  // A missing file must be recognisable by its code; for a directory and a FIFO it is enough that
  // hashing fails.
  auto missing = util::HashFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
  EXPECT_FALSE(util::HashFile(dir.path()).has_value());
  // A FIFO is refused instead of blocking the scan forever.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a test that
  // hangs at this line has lost the refusal.
  EXPECT_FALSE(util::HashFile(dir / "pipe").has_value());
}

// Missing from the rows must be whatever the patterns ignore, the partial file, and the dangling
// link, which has no content to hash. "build" gets a row although "build/out.o" does not, since
// "build/" spares the entry itself. Directories count as changes like files do, which makes ten.
TEST_F(ScannerTest, FirstScanIndexesWhatTheRulesAllow) {
  Put("a.txt", "abc");
  Put("sub/b.txt", "hello world\n");
  Put("sub/deep/empty", "");
  fs::create_directories(root_ / "emptydir");
  Put(".lorvaneignore", "*.log\nbuild/\n");
  Put("x.log", "log");
  Put("build/out.o", "obj");
  Put(".git/config", "cfg");
  Put("sub/x.txt.tmp-lorvane", "partial");
  Put("Thumbs.db", "t");
  Put("node_modules/m.js", "js");  // only the watcher skips it by default
  fs::create_symlink("a.txt", root_ / "link");
  fs::create_symlink("nowhere", root_ / "dangling");

  auto scanner = Make();
  ScanResult result = scanner->ScanFolder(folder_);
  ASSERT_TRUE(result.ok()) << result.status.error().message();

  const std::vector<std::string> want = {
      "a.txt", "build",     "emptydir", "link",          "node_modules", "node_modules/m.js",
      "sub",   "sub/b.txt", "sub/deep", "sub/deep/empty"};
  EXPECT_EQ(Paths(false), want);
  EXPECT_TRUE(Paths(true).empty());
  EXPECT_EQ(result.changes, static_cast<int>(want.size()));

  EXPECT_EQ(Get("a.txt")->hash, kAbcSha);
  EXPECT_EQ(Get("a.txt")->size, 3);
  EXPECT_EQ(Get("a.txt")->modified, core::ToUnixSeconds(kOld));
  EXPECT_FALSE(Get("a.txt")->dir);
  EXPECT_EQ(Get("sub/b.txt")->hash, kHelloSha);
  EXPECT_EQ(Get("sub/deep/empty")->hash, kEmptySha);
  // A directory has no content to hash, so its hash column holds this fixed word.
  EXPECT_EQ(Get("sub")->hash, "directory");
  EXPECT_TRUE(Get("sub")->dir);
  // A link is not followed by the walk but hashed through to its target.
  EXPECT_EQ(Get("link")->hash, kAbcSha);
  EXPECT_FALSE(Get("link")->dir);
}

TEST_F(ScannerTest, RescanFindsChangesAndDeletions) {
  Put("keep.txt", "abc");
  Put("grow.txt", "abc");
  Put("d/1", "1");
  Put("d/2", "2");
  Put("d/3", "3");
  // Creating the three files moved the directory's own time to the present. It is put back so that
  // d looks as old as the files when the rescan comes.
  SetMtime(root_ / "d", kOld);
  auto scanner = Make();
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());

  // Nothing changed: nothing to do.
  ScanResult again = scanner->ScanFolder(folder_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.changes, 0);

  // A bigger file is re-indexed; a removed directory with 3 files gives 4 tombstones.
  Put("grow.txt", "hello world\n");
  fs::remove_all(root_ / "d");
  // grow.txt still carries kOld, so only its size, up from 3 to 12 bytes, gives the change away.
  // That one update and the four tombstones make 5 changes.
  ScanResult result = scanner->ScanFolder(folder_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.changes, 5);
  EXPECT_EQ(Get("grow.txt")->hash, kHelloSha);
  EXPECT_EQ(Paths(true), (std::vector<std::string>{"d", "d/1", "d/2", "d/3"}));
  // A tombstone over a row keeps its size, hash and directory flag.
  auto d1 = Get("d/1");
  EXPECT_TRUE(d1->deleted);
  EXPECT_EQ(d1->size, 1);
  EXPECT_EQ(d1->hash, util::Sha256Hex("1"));
  EXPECT_GT(d1->deleted_at, 0);
  // The time of deletion replaces the file's modification time, so the old time cannot be read
  // from a tombstone.
  EXPECT_EQ(d1->modified, d1->deleted_at);
  EXPECT_TRUE(Get("d")->dir);

  // The item comes back: its row is live again.
  Put("d/1", "one");
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  auto revived = Get("d/1");
  EXPECT_FALSE(revived->deleted);
  EXPECT_EQ(revived->deleted_at, 0);
  EXPECT_EQ(revived->hash, util::Sha256Hex("one"));
  // Only what is on disk again revives; d/2 was deleted along with d/1 but has not come back.
  EXPECT_TRUE(Get("d/2")->deleted);
}

// All four files of the stale rows are still on disk, so it is the rules, not absence, that turn
// rows into tombstones. "vendor", without a '/', hides the directory as well, while "build/"
// leaves "build" live.
TEST_F(ScannerTest, IgnoredItemsAreNeverIndexedAndStaleRowsAreTombstoned) {
  Put(".lorvaneignore", "build/\nvendor\n");
  Put("build/o.o", "o");
  Put("vendor/lib.c", "c");
  Put("a.tmp-lorvane", "partial");
  Put("plain.txt", "p");
  // Rows other writers made earlier (the watcher indexes what only full scans ignore).
  for (const char* rel : {".lorvaneignore", "build/o.o", "vendor/lib.c", "a.tmp-lorvane"}) {
    InsertRow(rel, false, 0);
  }
  auto scanner = Make();
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  EXPECT_EQ(Paths(false), (std::vector<std::string>{"build", "plain.txt"}));
  EXPECT_EQ(Paths(true), (std::vector<std::string>{".lorvaneignore", "build/o.o", "vendor/lib.c"}));
  // Temp rows were removed when the scanner was created.
  EXPECT_FALSE(Get("a.tmp-lorvane").has_value());
}

// '_' and '%' are wildcards in SQL LIKE, where an unescaped "a_b/%" would also take "axb/y".
// "a_b2/z" guards against a prefix test that forgets the '/', and "A_B/w" against one that ignores
// case.
TEST_F(ScannerTest, MarkAsDeletedMatchesTheLiteralPrefix) {
  for (const char* rel :
       {"a_b", "a_b/x", "a_b/sub/y", "axb", "axb/y", "a_b2/z", "A_B/w", "a%b/q"}) {
    InsertRow(rel, false, 0, std::string("hash-") + rel);
  }
  InsertRow("a_b/old", true, 5);
  ScannerOptions options;
  const core::Time t = core::FromUnixSeconds(1'700'000'123);
  // The clock stands still at t, so the stored times can be compared exactly.
  options.now = [t] { return t; };
  auto scanner = Make(options);

  scanner->markAsDeleted(folder_.id, "a_b");
  EXPECT_EQ(Paths(true), (std::vector<std::string>{"a_b", "a_b/old", "a_b/sub/y", "a_b/x"}));
  for (const char* rel : {"a_b", "a_b/x", "a_b/sub/y", "a_b/old"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(Get(rel)->deleted_at, 1'700'000'123);  // an old child tombstone gets the new time
    EXPECT_EQ(Get(rel)->modified, 1'700'000'123);
  }
  EXPECT_EQ(Get("a_b/x")->hash, "hash-a_b/x");
  EXPECT_EQ(Get("a_b/x")->size, 7);

  // "a%b/q" has a row but "a%b" has none, so children must be found even when the parent was not
  // indexed. Read as a wildcard, the name would hit "axb/y" too.
  scanner->markAsDeleted(folder_.id, "a%b");
  EXPECT_TRUE(Get("a%b/q")->deleted);
  EXPECT_FALSE(Get("axb/y")->deleted);

  // A path without a row gets a fresh tombstone.
  scanner->markAsDeleted(folder_.id, "never/indexed");
  // There is no earlier row to keep values from, so size 0 and the word "deleted" fill the
  // columns.
  auto fresh = Get("never/indexed");
  EXPECT_EQ(fresh->hash, "deleted");
  EXPECT_EQ(fresh->size, 0);
  EXPECT_FALSE(fresh->dir);
  EXPECT_TRUE(fresh->deleted);
}

// To the search for deletions, a root that cannot be read looks like an empty one. The scan has to
// fail before that step, or an unplugged drive would turn the whole index into tombstones.
TEST_F(ScannerTest, MissingOrUnusableRootKeepsTheIndex) {
  Put("a.txt", "abc");
  Put("sub/b.txt", "b");
  auto scanner = Make();
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  const auto live = Paths(false);
  ASSERT_EQ(live.size(), 3u);

  // An unmounted drive: the root is gone.
  fs::rename(root_, tmp_ / "elsewhere");
  ScanResult gone = scanner->ScanFolder(folder_);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(Paths(false), live);
  EXPECT_TRUE(Paths(true).empty());

  // The root cannot be listed.
  fs::rename(tmp_ / "elsewhere", root_);
  ScannerOptions options;
  const std::string root = root_.string();
  // The hook returns an error that removing permissions would not cause for a test run as root. An
  // empty error_code means no fault, so other directories are listed as usual.
  options.list_fault = [root](const fs::path& dir) {
    return dir == root ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  };
  ScanResult denied = Make(options)->ScanFolder(folder_);
  EXPECT_FALSE(denied.ok());
  EXPECT_EQ(Paths(false), live);

  // The root is a file.
  fs::remove_all(root_);
  WriteFile(root_, "not a folder");
  EXPECT_FALSE(scanner->ScanFolder(folder_).ok());
  EXPECT_EQ(Paths(false), live);
}

// The walk does not follow links, yet a root that is a link has to be entered, or the folder would
// seem to hold nothing. Rows stay relative to the root, so the alias leaves no trace in them.
TEST_F(ScannerTest, RootThroughSymlinkIsScanned) {
  Put("a.txt", "abc");
  fs::create_directory_symlink(root_, tmp_ / "alias");
  ASSERT_TRUE(db_->Exec("UPDATE folders SET local_path = ? WHERE id = ?",
                        {(tmp_ / "alias").string(), folder_.id}));
  folder_.local_path = (tmp_ / "alias").string();
  auto scanner = Make();
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  EXPECT_EQ(Paths(false), (std::vector<std::string>{"a.txt"}));
}

TEST_F(ScannerTest, UnlistableSubdirectoryKeepsItsRows) {
  Put("open/a.txt", "a");
  Put("locked/b.txt", "b");
  Put("locked/deep/c.txt", "c");
  Put("gone.txt", "g");
  auto scanner = Make();
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());

  fs::remove_all(root_ / "locked");  // even really gone, the rows are protected
  fs::remove(root_ / "gone.txt");
  ScannerOptions options;
  const fs::path locked = root_ / "locked";
  // An empty directory takes the place of the removed tree, so that the walk has something to list
  // and the hook something to fail on.
  fs::create_directories(locked);
  options.list_fault = [locked](const fs::path& dir) {
    return dir == locked ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  };
  ScanResult result = Make(options)->ScanFolder(folder_);
  // Unlike an unreadable root, an unreadable sub-directory does not fail the scan: gone.txt is
  // still found missing. The protection reaches down through "locked/deep", which the walk never
  // got to see.
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(Paths(true), (std::vector<std::string>{"gone.txt"}));
  EXPECT_EQ(Paths(false), (std::vector<std::string>{"locked", "locked/b.txt", "locked/deep",
                                                    "locked/deep/c.txt", "open", "open/a.txt"}));
}

TEST_F(ScannerTest, AStoppedScanTombstonesNothingItDidNotWalk) {
  Put("a/1.txt", "1");
  Put("b/2.txt", "2");
  Put("c/3.txt", "3");
  ASSERT_TRUE(Make()->ScanFolder(folder_).ok());

  // Shutdown arrives while the walk lists its first sub-directory.
  std::unique_ptr<Scanner> scanner;
  ScannerOptions options;
  // The hook captures by reference because the scanner it stops is assigned only after the options
  // are complete. The root is let through, so the stop comes when the walk has begun and other
  // directories are still unvisited.
  options.list_fault = [&](const fs::path& dir) {
    if (dir != root_) scanner->Stop();
    return std::error_code();
  };
  scanner = Make(options);
  ScanResult result = scanner->ScanFolder(folder_);
  ASSERT_FALSE(result.ok());
  // An interrupted scan reports kCancelled and not a success with few changes, so its partial view
  // cannot pass for a complete one.
  EXPECT_TRUE(result.status.error().Is(ErrorCode::kCancelled)) << result.status.error().message();
  EXPECT_EQ(Paths(true), std::vector<std::string>{});
  // Later scans by the stopped scanner return at once, still without tombstones.
  EXPECT_FALSE(scanner->ScanFolder(folder_).ok());
  EXPECT_EQ(Paths(true), std::vector<std::string>{});
}

TEST_F(ScannerTest, ItemWrittenAfterTheWalkIsNotTombstoned) {
  Put("old.txt", "o");
  Put("sub/gone.txt", "g");
  auto scanner0 = Make();
  ASSERT_TRUE(scanner0->ScanFolder(folder_).ok());

  ScannerOptions options;
  // The hook runs between the walk and the search for deletions. What appears in that gap was not
  // seen by the walk but is on disk, so being unseen must not be enough for a tombstone.
  options.after_walk = [&](const core::Folder&) {
    // A download finishes behind the walk: file and row appear, and another row's file vanishes
    // only now.
    WriteFile(root_ / "sub" / "late.txt", "abc");
    ASSERT_TRUE(db_->UpdateFile(folder_.id, "sub/late.txt", 3, kOld, kAbcSha, false, 0));
    // And a save by replace of a file the walk saw missing: it is back on disk.
    WriteFile(root_ / "old.txt", "o2");
  };
  // Both files are gone before the scan starts. The hook writes old.txt again but not
  // sub/gone.txt, so only the latter ends as a tombstone.
  fs::remove(root_ / "sub" / "gone.txt");
  fs::remove(root_ / "old.txt");
  ScanResult result = Make(options)->ScanFolder(folder_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(Paths(true), (std::vector<std::string>{"sub/gone.txt"}));
  EXPECT_FALSE(Get("sub/late.txt")->deleted);
  EXPECT_FALSE(Get("old.txt")->deleted);
}

TEST_F(ScannerTest, RecentRewriteOfEqualSizeIsHashedAgain) {
  // All writes up to the last one fall in the second 1'700'000'000: at .2, .8, .9 and .95. The row
  // stores only that second, and the contents are all 4 bytes long, so time and size never differ.
  const core::Time written = core::FromUnixSeconds(1'700'000'000) + 200ms;
  core::Time now = written + 500ms;
  ScannerOptions options;
  // Captured by reference, so assigning to now moves the scanner's clock.
  options.now = [&now] { return now; };
  auto scanner = Make(options);

  Put("f.txt", "aaaa", written);
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  ASSERT_EQ(Get("f.txt")->hash, util::Sha256Hex("aaaa"));

  // Same size, same whole second: only the recent-write rule notices.
  Put("f.txt", "bbbb", written + 600ms);
  now = written + 1500ms;
  // The file's time ends in .8 and the clock stands at 1'700'000'001.7, so the write is 0.9 s old
  // and still recent: the file is hashed although its row seems to match.
  ScanResult result = scanner->ScanFolder(folder_);
  EXPECT_EQ(result.changes, 1);
  EXPECT_EQ(Get("f.txt")->hash, util::Sha256Hex("bbbb"));

  // Hashed again but unchanged: no write, no change reported.
  EXPECT_EQ(scanner->ScanFolder(folder_).changes, 0);
  FileInfo info = *StatPath(root_ / "f.txt", false);
  EXPECT_FALSE(scanner->updateFileIndexIfNeeded("f.txt", info, folder_));

  // The watcher's path gets the same rule.
  Put("f.txt", "cccc", written + 700ms);
  info = *StatPath(root_ / "f.txt", false);
  EXPECT_TRUE(scanner->updateFileIndexIfNeeded("f.txt", info, folder_));
  EXPECT_EQ(Get("f.txt")->hash, util::Sha256Hex("cccc"));

  // Long after the write, time and size are trusted as before.
  Put("f.txt", "dddd", written + 750ms);
  now = written + 60s;
  // The write is now 59.25 s old and no longer recent. Second and size still match the row, so the
  // file is not read and the row keeps the digest of "cccc".
  EXPECT_EQ(scanner->ScanFolder(folder_).changes, 0);
  EXPECT_EQ(Get("f.txt")->hash, util::Sha256Hex("cccc"));
}

TEST_F(ScannerTest, UpdateFileIndexIfNeededKeepsFileModeAndRevives) {
  auto scanner = Make();
  Put("m.txt", "abc");
  // The row starts with a wrong size and hash and with mode 0644. The update has to correct the
  // first two and carry the mode over, which replacing the whole row would lose.
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "m.txt", 1, kOld, "old", false, 0644));
  FileInfo info = *StatPath(root_ / "m.txt", false);
  EXPECT_TRUE(scanner->updateFileIndexIfNeeded("m.txt", info, folder_));
  // The result tells whether the row was written: now it agrees with the file, so the same call
  // returns false.
  EXPECT_FALSE(scanner->updateFileIndexIfNeeded("m.txt", info, folder_));
  auto row = Get("m.txt");
  EXPECT_EQ(row->hash, kAbcSha);
  EXPECT_EQ(row->mode, 0644);

  scanner->markAsDeleted(folder_.id, "m.txt");
  // The same info that gave false above gives true here, because a deleted row is out of date
  // whatever the file's time and size.
  EXPECT_TRUE(scanner->updateFileIndexIfNeeded("m.txt", info, folder_));
  EXPECT_FALSE(Get("m.txt")->deleted);
  EXPECT_EQ(Get("m.txt")->deleted_at, 0);

  // A file that cannot be hashed is left as it was.
  fs::create_symlink("nowhere", root_ / "dangling");
  // StatPath can describe the dangling link, but there is no target to read, so hashing fails and
  // no row may be made.
  EXPECT_FALSE(
      scanner->updateFileIndexIfNeeded("dangling", *StatPath(root_ / "dangling", false), folder_));
  EXPECT_FALSE(Get("dangling").has_value());
}

TEST_F(ScannerTest, SubPathScanIndexesTheNewTreeOnly) {
  InsertRow("elsewhere.txt", false, 0);  // no deletion detection in a sub-path scan
  Put("moved/a.txt", "abc");
  Put("moved/.git/HEAD", "ref");  // no ignore rules here
  Put("moved/in/b.txt.tmp-lorvane", "partial");
  auto scanner = Make();
  // Rows are still named from the folder's root, and the sub-path itself gets one. Temporary names
  // are skipped here too, although the ignore patterns are not applied.
  ASSERT_TRUE(scanner->ScanSubPath((root_ / "moved").string(), folder_));
  EXPECT_EQ(Paths(false), (std::vector<std::string>{"elsewhere.txt", "moved", "moved/.git",
                                                    "moved/.git/HEAD", "moved/a.txt", "moved/in"}));
  EXPECT_EQ(Get("moved/a.txt")->hash, kAbcSha);
  // A path outside the folder has no place in its index, so the call fails.
  EXPECT_FALSE(scanner->ScanSubPath((tmp_ / "outside").string(), folder_));
}

TEST_F(ScannerTest, TheConfigurationDirectoryIsNeverIndexed) {
  // A folder holding the node's own state (the home folder, say): its database, log and key
  // must never be indexed, by a full scan, a sub-tree scan or a single-item update. A row left
  // from before is tombstoned.
  Put("notes.txt", "abc");
  Put("home/.lorvane/state.db", "db");
  Put("home/.lorvane/logs/lorvane.log", "log");
  // Shares the text "home/.lorvane" with the private directory but is only its neighbour, so it
  // must be indexed: the comparison goes by whole path elements.
  Put("home/.lorvane-other.txt", "hello");
  InsertRow("home/.lorvane/key.pem", false, 0);
  ScannerOptions options;
  options.private_dir = root_ / "home" / ".lorvane";
  auto scanner = Make(options);
  // The result is relative to the folder. An empty string, as further down, means that the folder
  // is the private directory itself.
  ASSERT_EQ(scanner->PrivateDirOf(folder_), "home/.lorvane");
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  ASSERT_TRUE(scanner->ScanSubPath((root_ / "home").string(), folder_).has_value());
  const std::string log = "home/.lorvane/logs/lorvane.log";
  // The file exists and has no row, which elsewhere in the folder would give true.
  EXPECT_FALSE(scanner->updateFileIndexIfNeeded(log, *StatPath(root_ / log, false), folder_));
  EXPECT_EQ(Paths(false),
            (std::vector<std::string>{"home", "home/.lorvane-other.txt", "notes.txt"}));
  EXPECT_EQ(Paths(true), std::vector<std::string>{"home/.lorvane/key.pem"});

  // A folder that is the configuration directory itself indexes nothing.
  options.private_dir = root_;
  auto whole = Make(options);
  EXPECT_EQ(whole->PrivateDirOf(folder_), "");
  ASSERT_TRUE(whole->ScanFolder(folder_).ok());
  // This also shows that rows made before do not stay: notes.txt and home were live until this
  // scan.
  EXPECT_TRUE(Paths(false).empty());
}

// Links are resolved on both sides, so either path may go through the alias. No value means that
// the private directory is not in the folder, as when the folder lies inside it or when none is
// set. "realm" merely begins with "real" and is no match.
TEST(PrivateDirTest, FoundThroughLinksAndOnlyInside) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "state");
  fs::create_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(PrivateDirIn(tmp / "link", tmp / "real" / "state"), "state");
  EXPECT_EQ(PrivateDirIn(tmp / "real", tmp / "link" / "state"), "state");
  EXPECT_EQ(PrivateDirIn(tmp / "real" / "state", tmp / "real"), std::nullopt);
  EXPECT_EQ(PrivateDirIn(tmp / "real", ""), std::nullopt);
  EXPECT_EQ(PrivateDirIn(tmp / "real", tmp / "realm"), std::nullopt);
  // An empty dir takes in the whole folder, which fits the empty string PrivateDirIn gives when
  // folder and private directory are the same.
  for (auto [path, dir, want] : {std::tuple<const char*, const char*, bool>{"a/b", "a", true},
                                 {"a", "a", true},
                                 {"ab", "a", false},
                                 {"b/a", "a", false},
                                 {"anything", "", true}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(IsPrivatePath(path, dir), want);
  }
}

TEST_F(ScannerTest, CreationRemovesTempRows) {
  for (const char* rel :
       {"a.tmp-lorvane", "d/b.txt.tmp-lorvane-push", "c.tmp-lorvane.txt", "keep.txt"}) {
    InsertRow(rel, false, 0);
  }
  // Creating the scanner is all that happens; no scan runs. Rows go by the marker anywhere in the
  // name, so "c.tmp-lorvane.txt" loses its row, while the clean-up of files on disk leaves such a
  // name alone.
  auto scanner = Make();
  EXPECT_EQ(Paths(false), (std::vector<std::string>{"keep.txt"}));
}

// A temporary file goes when its final file exists, even at 5 s old, or when it is stale: 30
// minutes is young, 2 hours is not. Of the five temporary files that removes x's and z's. Those of
// v and u meet the same two conditions and are spared only by their claims.
TEST_F(ScannerTest, OrphanedTempFilesFollowTheirAgeAndFinalFile) {
  const core::Time now = core::FromUnixSeconds(1'700'000'000);
  Put("x", "final");
  Put("x.tmp-lorvane", "partial", now - 5s);               // final exists: removed
  Put("sub/y.tmp-lorvane", "partial", now - 30min);        // young, no final: stays
  Put("sub/z.tmp-lorvane-push", "partial", now - 2h);      // stale: removed
  Put("w.tmp-lorvane.txt", "not a temp file", now - 48h);  // not a temp file: stays
  Put("v", "final");
  Put("v.tmp-lorvane", "being written", now - 5s);           // a running transfer's: stays
  Put("sub/u.tmp-lorvane-push", "being written", now - 2h);  // a running push's: stays
  ScannerOptions options;
  options.now = [now] { return now; };
  options.claims = std::make_shared<util::PathClaims>();
  // The claim is on the final path, not on the temporary file, and it has to be spelled as the
  // scanner spells it, which is why the path goes through ConfinedPath. Both results are held
  // until the test ends.
  auto writing = options.claims->TryClaim(util::ConfinedPath(root_, "v").value().string());
  auto pushing = options.claims->TryClaim(util::ConfinedPath(root_, "sub/u").value().string());
  auto scanner = Make(options);
  EXPECT_EQ(scanner->CleanupOrphanedTempFiles(), 2);
  EXPECT_TRUE(fs::exists(root_ / "v.tmp-lorvane"));
  EXPECT_TRUE(fs::exists(root_ / "sub/u.tmp-lorvane-push"));
  EXPECT_TRUE(fs::exists(root_ / "x"));
  EXPECT_FALSE(fs::exists(root_ / "x.tmp-lorvane"));
  EXPECT_TRUE(fs::exists(root_ / "sub/y.tmp-lorvane"));
  EXPECT_FALSE(fs::exists(root_ / "sub/z.tmp-lorvane-push"));
  EXPECT_TRUE(fs::exists(root_ / "w.tmp-lorvane.txt"));
}

TEST_F(ScannerTest, BackgroundCleanupRunsAfterTheDelay) {
  Put("x", "final");
  Put("x.tmp-lorvane", "partial");
  ScannerOptions options;
  options.orphan_cleanup_delay = 20ms;
  auto scanner = NewScanner(*db_, options);
  // The clean-up runs in the background, so the test polls for its effect instead of looking once.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ / "x.tmp-lorvane"); }));
  // A scanner destroyed before its delay stops at once instead of waiting it out.
  auto idle = NewScanner(*db_);
  idle.reset();
}

TEST_F(ScannerTest, ExpiredTombstonesAreRemoved) {
  // The scanner from Make() has no clock set, so the ages are counted from the real time. The
  // limit lies between 29 and 31 days of 86400 s, which leaves the test's own running time no
  // influence.
  const int64_t now = core::ToUnixSeconds(std::chrono::system_clock::now());
  InsertRow("young", true, now - 29 * 86400);
  InsertRow("old", true, now - 31 * 86400);
  // Without a date there is no age to measure, so this tombstone is kept.
  InsertRow("undated", true, 0);
  InsertRow("live", false, 0);
  auto scanner = Make();
  EXPECT_EQ(scanner->CleanupExpiredTombstones(), 1);
  EXPECT_EQ(Paths(true), (std::vector<std::string>{"undated", "young"}));
  EXPECT_EQ(Paths(false), (std::vector<std::string>{"live"}));
}

TEST_F(ScannerTest, PrintsTheScanLines) {
  Put("a.txt", "abc");
  Put("gone.txt", "g");
  ScannerOptions options;
  // A fixed clock makes the timestamp in the expected line a constant. It is far later than kOld,
  // so a.txt is not hashed again.
  options.now = [] { return core::FromUnixSeconds(1'700'000'000); };
  auto scanner = Make(options);
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  fs::remove(root_ / "gone.txt");
  ::testing::internal::CaptureStderr();
  // Only the second scan is captured, which keeps the first one's lines out. Its single change is
  // the tombstone for gone.txt.
  ASSERT_TRUE(scanner->ScanFolder(folder_).ok());
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The lines are searched for and not compared as a whole, so other output may stand between
  // them. Each ends with its newline, so nothing may follow on the same line.
  EXPECT_NE(out.find("Starting full scan for folder 'Docs' (" + root_.string() + ")\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SCANNER: Created tombstone for gone.txt (affected: 1, timestamp: "
                     "1700000000)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Finished full scan for folder 'Docs'. Changes: 1\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace lorvane::indexing
