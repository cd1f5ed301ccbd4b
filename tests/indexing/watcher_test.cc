#include "indexing/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "indexing/scanner.h"
#include "logger/logger.h"
#include "state/db.h"
#include "testing/testing.h"
#include "util/sha256.h"

namespace lorvane::indexing {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::TempDir;
using lorvane::testing::WaitUntil;
using lorvane::testing::WriteFile;
using namespace std::chrono_literals;

TEST(PathInFolderTest, RootMatchesItselfAndWhatLiesBelowASeparator) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/a/Sync", "/a/Sync/x.txt", true},
      {"/a/Sync", "/a/Sync", true},
      {"/a/Sync", "/a/Sync2/x.txt", false},
      {"/a/Sync", "/a/Sync2", false},
      {"/a/Sync2", "/a/Sync2/x.txt", true},
      {"/a/Sync", "/a/Syn", false},
      {"/a/Sync", "/a", false},
      {"/a/Sync/", "/a/Sync/x", true},
      {"/a//Sync", "/a/Sync/d/x", true},
      {"/a/./b/../Sync", "/a/Sync/x", true},
      {"/a/Sync", "/A/SYNC/x.txt", true},
      {"/A/sync", "/a/Sync/x.txt", true},
      {"/", "/anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    EXPECT_EQ(PathInFolder(c.root, c.path), c.want);
  }
}

// Collects the system log's lines (at DEBUG) while it lives. The logger is process-wide and
// initialised once, so this is the one reader of its entry stream.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_TRUE(logger::Init(lorvane::testing::ProcessTempDir()));
    logger::SetLogLevel("DEBUG");
    logger::LogChannel* channel = logger::GetLogChannel();
    while (channel->TryPop()) {
    }
    reader_ = std::jthread([this, channel](std::stop_token stop) {
      while (auto entry = channel->Pop(stop)) {
        std::lock_guard lock(mu_);
        lines_.push_back(entry->message);
      }
    });
  }
  ~LogCapture() {
    reader_.request_stop();
    reader_.join();
    logger::SetLogLevel("INFO");
  }

  bool Contains(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  bool WaitFor(const std::string& text) {
    return WaitUntil([&] { return Contains(text); });
  }
  // Returns once every line logged before the call has been collected (the reader may lag).
  void CatchUp() {
    std::string marker = "log capture marker " + std::to_string(++markers_);
    logger::Info("TEST", "%s", marker);
    ASSERT_TRUE(WaitFor(marker));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  int markers_ = 0;
  std::jthread reader_;
};

struct IndexRow {
  std::string hash;
  bool deleted = false;
  bool dir = false;
};

// Counts OnChange calls per folder.
class ChangeLog {
 public:
  void Record(const core::FolderID& id) {
    std::lock_guard lock(mu_);
    ++counts_[id];
  }
  int Count(const core::FolderID& id) {
    std::lock_guard lock(mu_);
    return counts_[id];
  }

 private:
  std::mutex mu_;
  std::map<core::FolderID, int> counts_;  // guarded by mu_
};

// Short intervals so tests see cooldowns elapse quickly; debounce and grace keep their values.
WatcherOptions FastOptions() {
  WatcherOptions options;
  options.sync_cooldown = 200ms;
  options.cooldown_tick = 20ms;
  return options;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = state::NewDB(tmp_ / "state" / "state.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(db).value();
    ScannerOptions scanner_options;
    scanner_options.orphan_cleanup_delay = std::chrono::hours(1);
    scanner_ = NewScanner(*db_, scanner_options);
  }

  void TearDown() override { watcher_.reset(); }

  // Creates the folder's directory (with `files` in it) and its row in the database.
  core::Folder MakeFolder(const std::string& name,
                          const std::map<std::string, std::string>& files = {}) {
    fs::path root = tmp_ / name;
    fs::create_directories(root);
    for (const auto& [rel, content] : files) WriteFile(root / rel, content);
    core::Folder folder{"id-" + name, name, root.string(), {}, 0, 0};
    EXPECT_TRUE(db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                          {folder.id, folder.label, folder.local_path}));
    return folder;
  }

  Watcher& StartWatcher(WatcherOptions options = FastOptions(), bool run = true) {
    auto watcher = NewWatcher(*scanner_, options);
    EXPECT_TRUE(watcher) << watcher.error().message();
    watcher_ = std::move(watcher).value();
    watcher_->SetOnChange([this](const core::FolderID& id) { changes_.Record(id); });
    if (run) watcher_->Run();
    return *watcher_;
  }

  std::optional<IndexRow> Row(const core::Folder& folder, const std::string& rel) {
    IndexRow row;
    Status st = db_->QueryRow(
        "SELECT version_hash, is_deleted, is_directory FROM file_index "
        "WHERE folder_id = ? AND relative_path = ?",
        {folder.id, rel}, [&](const state::Row& r) {
          row = IndexRow{r.Text(0), r.Int(1) != 0, r.Int(2) != 0};
          return OkStatus();
        });
    if (!st) return std::nullopt;
    return row;
  }

  bool IsLive(const core::Folder& folder, const std::string& rel, const std::string& content) {
    auto row = Row(folder, rel);
    return row && !row->deleted && row->hash == util::Sha256Hex(content);
  }
  bool IsLiveDir(const core::Folder& folder, const std::string& rel) {
    auto row = Row(folder, rel);
    return row && !row->deleted && row->dir;
  }
  bool IsTombstone(const core::Folder& folder, const std::string& rel) {
    auto row = Row(folder, rel);
    return row && row->deleted;
  }
  int64_t RowCount(const core::Folder& folder) {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT COUNT(*) FROM file_index WHERE folder_id = ?", {folder.id},
                              [&](const state::Row& r) {
                                n = r.Int(0);
                                return OkStatus();
                              }));
    return n;
  }

  // Returns once every change noticed in `folder` before the call has been handled: a marker
  // written after an indexed marker is taken by a later debounce round, and rounds run one
  // after another.
  void DrainEvents(const core::Folder& folder) {
    for (const char* name : {".drain-1", ".drain-2"}) {
      std::string content = std::to_string(++drain_round_);
      WriteFile(fs::path(folder.local_path) / name, content);
      ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, name, content); })) << name;
    }
  }

  // Returns once every deletion queued in `folder` before the call has been committed or
  // cancelled, by the same reasoning for the pending-delete rounds.
  void DrainDeletes(const core::Folder& folder) {
    for (const char* name : {".drain-del-1", ".drain-del-2"}) {
      fs::path path = fs::path(folder.local_path) / name;
      WriteFile(path, "x");
      ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, name, "x"); })) << name;
      fs::remove(path);
      ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, name); })) << name;
    }
  }

  TempDir tmp_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<Scanner> scanner_;
  ChangeLog changes_;
  std::unique_ptr<Watcher> watcher_;
  int drain_round_ = 0;
};

TEST_F(WatcherTest, NewChangedRenamedAndDeletedFilesReachTheIndex) {
  core::Folder folder = MakeFolder("Docs");
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(folder));
  fs::path root = folder.local_path;

  WriteFile(root / "a.txt", "one");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "a.txt", "one"); }));

  // Same size, same second: the content still reaches the index.
  WriteFile(root / "a.txt", "two");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "a.txt", "two"); }));

  fs::rename(root / "a.txt", root / "b.txt");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "b.txt", "two"); }));
  ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, "a.txt"); }));

  fs::create_directory(root / "sub");
  WriteFile(root / "sub" / "c.txt", "three");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "sub/c.txt", "three"); }));
  EXPECT_TRUE(IsLiveDir(folder, "sub"));

  fs::remove(root / "b.txt");
  ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, "b.txt"); }));

  fs::remove_all(root / "sub");
  ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, "sub"); }));
  ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, "sub/c.txt"); }));

  EXPECT_TRUE(WaitUntil([&] { return changes_.Count(folder.id) >= 1; }));
}

TEST_F(WatcherTest, SaveByReplaceNeverLaysATombstone) {
  LogCapture log;
  core::Folder folder = MakeFolder("Docs", {{"doc.txt", "old"}});
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(folder));
  ASSERT_TRUE(scanner_->ScanFolder(folder).ok());
  ASSERT_TRUE(IsLive(folder, "doc.txt", "old"));

  fs::path path = fs::path(folder.local_path) / "doc.txt";
  fs::remove(path);
  WriteFile(path, "new content");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "doc.txt", "new content"); }));

  DrainDeletes(folder);
  EXPECT_TRUE(IsLive(folder, "doc.txt", "new content"));
  log.CatchUp();
  EXPECT_FALSE(log.Contains("Committed deletion after grace period: doc.txt (dir=false)"));
}

TEST_F(WatcherTest, RecreatingWithinTheGraceCancelsTheDeletion) {
  LogCapture log;
  core::Folder folder = MakeFolder("Docs", {{"doc.txt", "old"}});
  // A long grace so the re-creation lands inside it however slow the machine is.
  WatcherOptions options = FastOptions();
  options.pending_delete_delay = 2s;
  Watcher& watcher = StartWatcher(options);
  ASSERT_TRUE(watcher.AddFolder(folder));
  ASSERT_TRUE(scanner_->ScanFolder(folder).ok());

  fs::path path = fs::path(folder.local_path) / "doc.txt";
  fs::remove(path);
  ASSERT_TRUE(log.WaitFor("Path removed, queuing potential deletion: doc.txt"));
  WriteFile(path, "recreated");
  ASSERT_TRUE(log.WaitFor("Cancelled pending deletion (path reappeared): " + path.string()));
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "doc.txt", "recreated"); }));
  log.CatchUp();
  EXPECT_FALSE(log.Contains("Committed deletion after grace period: doc.txt (dir=false)"));
}

TEST_F(WatcherTest, RecreatingAfterTheGraceRevivesTheTombstone) {
  core::Folder folder = MakeFolder("Docs", {{"doc.txt", "old"}});
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(folder));
  ASSERT_TRUE(scanner_->ScanFolder(folder).ok());

  fs::path path = fs::path(folder.local_path) / "doc.txt";
  fs::remove(path);
  ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, "doc.txt"); }));
  WriteFile(path, "back again");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "doc.txt", "back again"); }));
}

TEST_F(WatcherTest, TheConfigurationDirectoryIsNeitherWatchedNorIndexed) {
  // The node's log lives in a folder it syncs: each line written must not be indexed (and so
  // logged, and so written again), nor the database or key beside it.
  core::Folder home = MakeFolder("Home", {{".lorvane/state.db", "db"}});
  ScannerOptions options;
  options.orphan_cleanup_delay = std::chrono::hours(1);
  options.private_dir = fs::path(home.local_path) / ".lorvane";
  scanner_ = NewScanner(*db_, options);
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(home));
  const fs::path root = home.local_path;
  WriteFile(root / ".lorvane" / "lorvane.log", "a line");
  WriteFile(root / ".lorvane" / "logs" / "old.log", "older");
  fs::remove(root / ".lorvane" / "state.db");
  WriteFile(root / "notes.txt", "notes");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(home, "notes.txt", "notes"); }));
  DrainEvents(home);
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(home.id) >= 1; }));
  for (const char* rel : {".lorvane", ".lorvane/lorvane.log", ".lorvane/logs",
                          ".lorvane/logs/old.log", ".lorvane/state.db"}) {
    EXPECT_FALSE(Row(home, rel).has_value()) << rel;
  }
}

TEST_F(WatcherTest, IgnoredPathsAreNeverIndexed) {
  // With an ignore file, exactly its patterns apply; without one, the watcher's defaults.
  core::Folder ruled = MakeFolder(
      "Ruled", {{".lorvaneignore", "# comment\n*.log\nbuild\n"}, {"build/old.txt", "x"}});
  core::Folder plain = MakeFolder("Plain", {{"node_modules/old.js", "x"}});
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(ruled));
  ASSERT_TRUE(watcher.AddFolder(plain));
  fs::path r = ruled.local_path;
  fs::path p = plain.local_path;

  WriteFile(r / "build" / "new.txt", "x");  // directory skipped: not even watched
  WriteFile(r / "deep" / "trace.log", "x");
  WriteFile(r / "report.pdf.tmp-lorvane", "x");
  WriteFile(r / "node_modules" / "kept.js", "kept");  // only the defaults list node_modules
  WriteFile(p / "node_modules" / "new.js", "x");
  WriteFile(p / "cache.tmp", "x");
  WriteFile(p / "push.bin.tmp-lorvane-push", "x");
  fs::create_directories(p / "__pycache__" / "inner");
  WriteFile(p / "__pycache__" / "inner" / "m.pyc", "x");
  // A download's final rename: the temporary name is ignored, the final name is indexed.
  WriteFile(p / "movie.mkv.tmp-lorvane", "frames");
  fs::rename(p / "movie.mkv.tmp-lorvane", p / "movie.mkv");

  ASSERT_TRUE(WaitUntil([&] { return IsLive(ruled, "node_modules/kept.js", "kept"); }));
  ASSERT_TRUE(WaitUntil([&] { return IsLive(plain, "movie.mkv", "frames"); }));
  DrainEvents(ruled);
  DrainEvents(plain);
  // Sub-path scans of new directories run on tasks of their own; they end before OnChange.
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(ruled.id) >= 1; }));

  for (const char* rel :
       {"build", "build/old.txt", "build/new.txt", "deep/trace.log", "report.pdf.tmp-lorvane"}) {
    EXPECT_FALSE(Row(ruled, rel).has_value()) << rel;
  }
  for (const char* rel : {"node_modules", "node_modules/old.js", "node_modules/new.js", "cache.tmp",
                          "push.bin.tmp-lorvane-push", "__pycache__", "__pycache__/inner",
                          "__pycache__/inner/m.pyc", "movie.mkv.tmp-lorvane"}) {
    EXPECT_FALSE(Row(plain, rel).has_value()) << rel;
  }
}

TEST_F(WatcherTest, OnChangeComesOnceAfterABurstQuiets) {
  constexpr int kFiles = 20;
  core::Folder folder = MakeFolder("Docs");
  // At each call, how many of the burst's files were already indexed.
  std::mutex mu;
  std::vector<int> indexed_at_call;
  WatcherOptions options = FastOptions();
  options.sync_cooldown = 400ms;
  Watcher& watcher = StartWatcher(options);
  watcher.SetOnChange([&](const core::FolderID& id) {
    ASSERT_EQ(id, folder.id);
    int n = 0;
    for (int i = 0; i < kFiles; ++i) {
      if (IsLive(folder, "f" + std::to_string(i), "burst")) ++n;
    }
    if (IsLive(folder, "marker", "m")) n += 1000;
    std::lock_guard lock(mu);
    indexed_at_call.push_back(n);
  });
  auto calls = [&] {
    std::lock_guard lock(mu);
    return indexed_at_call;
  };
  ASSERT_TRUE(watcher.AddFolder(folder));

  for (int i = 0; i < kFiles; ++i) {
    WriteFile(fs::path(folder.local_path) / ("f" + std::to_string(i)), "burst");
  }
  ASSERT_TRUE(WaitUntil([&] { return !calls().empty(); }));
  EXPECT_EQ(calls(), std::vector<int>{kFiles});  // one call, after the whole burst

  // A later change gives exactly one more call; a stray second call for the burst would have
  // come before it, without the marker indexed.
  WriteFile(fs::path(folder.local_path) / "marker", "m");
  ASSERT_TRUE(WaitUntil([&] { return calls().size() >= 2; }));
  EXPECT_EQ(calls(), (std::vector<int>{kFiles, kFiles + 1000}));
}

TEST_F(WatcherTest, EventsGoToTheFolderWhoseRootMatchesUpToASeparator) {
  // Sibling roots where one is a text prefix of the other.
  core::Folder sync = MakeFolder("Sync");
  core::Folder sync2 = MakeFolder("Sync2");
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(sync));
  ASSERT_TRUE(watcher.AddFolder(sync2));

  WriteFile(fs::path(sync2.local_path) / "x.txt", "in sync2");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(sync2, "x.txt", "in sync2"); }));
  WriteFile(fs::path(sync.local_path) / "y.txt", "in sync");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(sync, "y.txt", "in sync"); }));
  DrainEvents(sync);
  DrainEvents(sync2);
  EXPECT_FALSE(Row(sync, "x.txt").has_value());
  EXPECT_FALSE(Row(sync2, "y.txt").has_value());
  EXPECT_FALSE(Row(sync, "../Sync2/x.txt").has_value());
  EXPECT_EQ(RowCount(sync), 3);  // y.txt and the two drain markers
}

TEST_F(WatcherTest, ARemovedFolderIsNoLongerHandledWhileFoldersAroundItAre) {
  core::Folder outer = MakeFolder("Docs");
  core::Folder inner = MakeFolder("Docs/Inner");
  core::Folder other = MakeFolder("Other");
  Watcher& watcher = StartWatcher();
  for (const core::Folder& f : {outer, inner, other}) ASSERT_TRUE(watcher.AddFolder(f));
  WriteFile(fs::path(inner.local_path) / "before.txt", "inner");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(inner, "before.txt", "inner"); }));

  // The nested folder goes: its directory is still the enclosing folder's.
  watcher.RemoveFolder(inner.id);
  WriteFile(fs::path(inner.local_path) / "after.txt", "outer now");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(outer, "Inner/after.txt", "outer now"); }));
  EXPECT_FALSE(Row(inner, "after.txt").has_value());
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(outer.id) == 1; }));

  // A folder of its own goes: nothing in it is handled any more, and no sync is asked for it.
  const int other_changes = changes_.Count(other.id);
  watcher.RemoveFolder(other.id);
  WriteFile(fs::path(other.local_path) / "late.txt", "unwatched");
  // Handled after late.txt's notification, had there been one; the sync they ask for comes no
  // earlier than one asked for late.txt would have.
  DrainEvents(outer);
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(outer.id) == 2; }));
  EXPECT_FALSE(Row(other, "late.txt").has_value());
  EXPECT_EQ(changes_.Count(other.id), other_changes);

  // The enclosing folder goes while the nested one is added back: the nested tree stays watched.
  ASSERT_TRUE(watcher.AddFolder(inner));
  watcher.RemoveFolder(outer.id);
  WriteFile(fs::path(outer.local_path) / "gone.txt", "unwatched");
  WriteFile(fs::path(inner.local_path) / "kept.txt", "inner again");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(inner, "kept.txt", "inner again"); }));
  DrainEvents(inner);
  EXPECT_FALSE(Row(outer, "gone.txt").has_value());

  watcher.RemoveFolder("no-such-folder");  // does nothing
}

TEST_F(WatcherTest, NewDirectoriesAreWatchedDownToTheirLeaves) {
  core::Folder folder = MakeFolder("Docs");
  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(folder));
  fs::path root = folder.local_path;

  // Created in one go: the inner directories appear before the outer one can be watched.
  fs::create_directories(root / "a" / "b" / "c");
  WriteFile(root / "a" / "b" / "c" / "early.txt", "early");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "a/b/c/early.txt", "early"); }));
  // The sub-path task requests the sync after its scan, so its watches are in place by now.
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(folder.id) >= 1; }));
  EXPECT_TRUE(IsLiveDir(folder, "a/b"));

  WriteFile(root / "a" / "b" / "c" / "late.txt", "late");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "a/b/c/late.txt", "late"); }));

  // A tree moved in from outside the folder is watched too.
  fs::path outside = tmp_ / "outside";
  WriteFile(outside / "x" / "y" / "old.txt", "old");
  int before = changes_.Count(folder.id);
  fs::rename(outside, root / "moved");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "moved/x/y/old.txt", "old"); }));
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(folder.id) > before; }));
  WriteFile(root / "moved" / "x" / "y" / "new.txt", "new");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "moved/x/y/new.txt", "new"); }));

  // A directory renamed inside the folder keeps being watched under its new name.
  before = changes_.Count(folder.id);
  fs::rename(root / "moved", root / "renamed");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "renamed/x/y/new.txt", "new"); }));
  ASSERT_TRUE(WaitUntil([&] { return IsTombstone(folder, "moved/x/y/new.txt"); }));
  ASSERT_TRUE(WaitUntil([&] { return changes_.Count(folder.id) > before; }));
  WriteFile(root / "renamed" / "x" / "y" / "newer.txt", "newer");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "renamed/x/y/newer.txt", "newer"); }));
  EXPECT_FALSE(Row(folder, "moved/x/y/newer.txt").has_value());
}

// Reads /proc/sys/fs/inotify/max_queued_events.
int MaxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n;
}

TEST_F(WatcherTest, LostEventsTriggerARescanOfEveryFolder) {
  LogCapture log;
  int limit = MaxQueuedEvents();
  ASSERT_GT(limit, 0);
  core::Folder folder = MakeFolder("Docs", {{"a", ""}, {"b", ""}});
  core::Folder other = MakeFolder("Other");
  // Not running yet: notifications pile up in the kernel's queue until it overflows.
  Watcher& watcher = StartWatcher(FastOptions(), /*run=*/false);
  ASSERT_TRUE(watcher.AddFolder(folder));
  ASSERT_TRUE(watcher.AddFolder(other));
  fs::path root = folder.local_path;
  // Alternate between two files so the kernel cannot merge consecutive identical events.
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  for (int i = 0; i <= limit + 10; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / (i % 2 == 0 ? "a" : "b")).c_str(), now, 0), 0);
  }
  // These notifications are dropped: the queue is full.
  WriteFile(root / "lost.txt", "lost");
  WriteFile(fs::path(other.local_path) / "also-lost.txt", "also");

  watcher.Run();
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "lost.txt", "lost"); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return IsLive(other, "also-lost.txt", "also"); }, 30s));
  EXPECT_TRUE(log.WaitFor("inotify error: event queue overflow, change notifications were lost"));
  // The rescan asks for a sync of what it found.
  EXPECT_TRUE(WaitUntil([&] { return changes_.Count(other.id) >= 1; }));
}

TEST_F(WatcherTest, AddFolderReportsAMissingRoot) {
  Watcher& watcher = StartWatcher();
  core::Folder missing{"id-missing", "Missing", (tmp_ / "nope").string(), {}, 0, 0};
  EXPECT_FALSE(watcher.AddFolder(missing));
}

TEST_F(WatcherTest, CloseEndsNotificationsAndDestructionStopsEverything) {
  core::Folder folder = MakeFolder("Docs");
  {
    // Never run, or closed before running: both tear down cleanly.
    auto idle = NewWatcher(*scanner_);
    ASSERT_TRUE(idle);
    auto closed = NewWatcher(*scanner_);
    ASSERT_TRUE(closed);
    (*closed)->Close();
    (*closed)->Run();
    EXPECT_FALSE((*closed)->AddFolder(folder));
  }

  Watcher& watcher = StartWatcher();
  ASSERT_TRUE(watcher.AddFolder(folder));
  WriteFile(fs::path(folder.local_path) / "seen.txt", "seen");
  ASSERT_TRUE(WaitUntil([&] { return IsLive(folder, "seen.txt", "seen"); }));
  watcher.Close();
  watcher.Close();  // twice is harmless
  EXPECT_FALSE(watcher.AddFolder(MakeFolder("Later")));

  // Destroyed while a sub-path scan of a large new directory is likely still running.
  watcher_.reset();
  StartWatcher();
  ASSERT_TRUE(watcher_->AddFolder(folder));
  fs::create_directories(fs::path(folder.local_path) / "big");
  for (int i = 0; i < 200; ++i) {
    WriteFile(fs::path(folder.local_path) / "big" / std::to_string(i), std::string(1000, 'x'));
  }
  ASSERT_TRUE(WaitUntil([&] { return IsLiveDir(folder, "big"); }));
  watcher_.reset();
}

}  // namespace
}  // namespace lorvane::indexing
