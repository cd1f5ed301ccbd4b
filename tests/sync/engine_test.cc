// Planning decisions, plan execution and the engine's own file operations, against an
// in-process peer and a real database and folder.

#include "sync/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_peer.h"
#include "sync/plan.h"
#include "sync/transfer.h"
#include "testing/testing.h"
#include "util/file_io.h"
#include "util/sha256.h"

namespace lorvane::sync {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;
using lorvane::testing::WriteFile;
using testing::FakePeer;
using testing::T;

// Builds an index entry from free-text values, with a fixed size of 1 and no file behind it. The
// hash is compared as plain text, so "h1" against "h2" is enough for planning tests, while a test
// that moves real bytes needs Content() instead.
core::FileMetadata Live(const std::string& path, int64_t t, const std::string& hash) {
  core::FileMetadata m;
  m.relative_path = path;
  m.modified = core::FromUnixSeconds(t);
  m.size = 1;
  m.version_hash = hash;
  return m;
}
// The time stands for the moment of deletion. It is what a plan weighs against the other side's
// modification time, so Tomb("f", T + 1) beats a live file of time T.
core::FileMetadata Tomb(const std::string& path, int64_t t) {
  core::FileMetadata m = Live(path, t, "deleted");
  m.is_deleted = true;
  return m;
}
// Every entry made here carries the same marker "directory" as its hash, so two unrelated
// directories look equal by hash. Copy detection has to ignore them for that reason.
core::FileMetadata Dir(const std::string& path, int64_t t) {
  core::FileMetadata m = Live(path, t, "directory");
  m.is_directory = true;
  return m;
}
// Hash and size come from the real content, so an entry made here passes the integrity check of a
// download and can match a file on disk during rename and copy detection.
core::FileMetadata Content(const std::string& path, int64_t t, const std::string& content) {
  core::FileMetadata m = Live(path, t, util::Sha256Hex(content));
  m.size = static_cast<int64_t>(content.size());
  return m;
}

// Sets up one engine between two directories under a temporary root: "local" is the synced folder
// and "peer" holds what the fake peer serves. The engine and the stats tracker share one database
// and one hand-moved clock, so a test can call a planning or execution step and then inspect disk,
// index rows, counters and the peer's call log.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : peer_(dir_ / "peer") {
    fs::create_directories(dir_ / "local");
    fs::create_directories(dir_ / "peer");
    db_ = std::move(state::NewDB(dir_ / "state.db")).value();
    StatsOptions options;
    // The clock is read through this on every call, so adding to now_ moves time for the tracker
    // at once, without sleeping.
    options.now = [this] { return now_; };
    stats_ = std::make_unique<StatsTracker>(db_.get(), options);
    folder_.id = "folder-1";
    folder_.label = "Docs";
    folder_.local_path = (dir_ / "local").string();
    (void)db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                    {folder_.id, folder_.label, folder_.local_path});
    // Built last because MakeEngine() dereferences db_ and stats_, which have to be set by then.
    engine_ = MakeEngine(semaphore_);
  }

  // Any clock in the given options is replaced by the fixture's. The semaphore comes in by
  // reference so that several engines can be handed the same one. The peer name holds a slash on
  // purpose: conflict copies must turn it into something usable in a file name.
  std::unique_ptr<Engine> MakeEngine(Semaphore& semaphore, EngineOptions options = {}) {
    options.now = [this] { return now_; };
    return std::make_unique<Engine>(*db_, peer_, *stats_, "peer-id", "Lap/top", semaphore, options);
  }

  fs::path Local(const std::string& rel) { return dir_ / "local" / rel; }
  fs::path Remote(const std::string& rel) { return dir_ / "peer" / rel; }

  // A local file on disk with its index row.
  void PutLocal(const std::string& rel, const std::string& content, int64_t t) {
    // Writing comes first, since it would reset the modification time that the next step puts on
    // the file. The row then gets the same time, size and hash as the disk, so the engine sees an
    // indexed, unchanged file. The assertion inside this helper ends the helper on failure, not
    // the calling test.
    WriteFile(Local(rel), content);
    (void)util::SetTimesAndMode(Local(rel), core::FromUnixSeconds(t), 0);
    ASSERT_TRUE(db_->UpdateFile(folder_.id, rel, static_cast<int64_t>(content.size()),
                                core::FromUnixSeconds(t), util::Sha256Hex(content), false, 0)
                    .has_value());
  }
  // A file the peer holds, with its index entry.
  core::FileMetadata PutRemote(const std::string& rel, const std::string& content, int64_t t) {
    // Only the index entry carries the time t; the file on the peer's side keeps the time of
    // writing. Tests can alter the returned copy, for instance its hash or mode, without touching
    // the entry in the peer's index.
    WriteFile(Remote(rel), content);
    core::FileMetadata m = Content(rel, t, content);
    peer_.index.push_back(m);
    return m;
  }

  // Plans without executing and renders each operation as "action path <- source (reason)",
  // leaving out the source when there is none. The result is sorted, so expected lists must be
  // written in sorted order too: "delete d (" comes before "delete d/e/f (" because a space sorts
  // before a slash. The order of the plan itself is not checked here.
  std::vector<std::string> Plan(const std::vector<core::FileMetadata>& local,
                                const std::vector<core::FileMetadata>& remote) {
    Index l, r;
    for (const auto& m : local) l[m.relative_path] = m;
    for (const auto& m : remote) r[m.relative_path] = m;
    std::vector<std::string> out;
    for (const auto& op : engine_->computeSyncPlan(l, r, folder_)) {
      std::string text = std::string(ActionName(op.action)) + " " + op.relative_path;
      if (!op.local_source.empty()) text += " <- " + op.local_source;
      out.push_back(text + " (" + op.reason + ")");
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters from here on. The root directory comes first because the peer's
  // constructor uses it and because it has to outlive the open database; the engine comes last so
  // that it is destroyed before the stats, database, peer and semaphore it was given.
  TempDir dir_;
  // Well past the file times the tests build around T, so a time taken from the clock by mistake
  // differs clearly from one taken from an index entry.
  core::Time now_ = core::FromUnixSeconds(T + 100000);
  FakePeer peer_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<StatsTracker> stats_;
  core::Folder folder_;
  // With a single slot, transfers of the default engine run one after another, which lets tests
  // compare the peer's calls as an ordered list.
  Semaphore semaphore_{1};
  std::unique_ptr<Engine> engine_;
};

// Between live files, equal hashes need nothing whatever the times; otherwise the later time wins
// and an equal time is a conflict. Deletions treat ties unevenly: a remote tombstone as old as the
// local file plans nothing, while a local tombstone as old as the peer's file lets the file be
// downloaded again.
TEST_F(EngineTest, PlanFollowsTheDecisionTable) {
  // Shifts an entry by less than a second, which Live() cannot express. Half a second is enough to
  // make the remote side newer, so times must not be cut to whole seconds before they are
  // compared.
  const auto later = [](const core::FileMetadata& m, std::chrono::nanoseconds d) {
    core::FileMetadata out = m;
    out.modified += std::chrono::duration_cast<core::Time::duration>(d);
    return out;
  };
  // For directories the times of the files below decide. A directory at T + 5 with a file at T - 1
  // still falls to a tombstone at T, but one at T - 5 with a file at T + 1 is restored. In the
  // last case a peer file at exactly T is enough to bring back a directory deleted here at T.
  struct Case {
    const char* name;
    std::vector<core::FileMetadata> local, remote;
    std::vector<std::string> want;
  } cases[] = {
      {"local only", {Live("f", T, "h1")}, {}, {"upload f (New local file (active push))"}},
      {"local tombstone only", {Tomb("f", T)}, {}, {}},
      {"remote tombstone later",
       {Live("f", T, "h1")},
       {Tomb("f", T + 1)},
       {"delete f (Remote deletion is newer)"}},
      {"remote tombstone earlier",
       {Live("f", T + 1, "h1")},
       {Tomb("f", T)},
       {"upload f (Restoring deleted file (local is newer))"}},
      {"remote tombstone same time", {Live("f", T, "h1")}, {Tomb("f", T)}, {}},
      {"tombstones only", {Tomb("f", T)}, {Tomb("f", T + 5)}, {}},
      {"remote tombstone, no local", {}, {Tomb("f", T)}, {}},
      {"remote only", {}, {Live("f", T, "h1")}, {"download f (New file)"}},
      {"local deletion later",
       {Tomb("f", T + 2)},
       {Live("f", T, "h1")},
       {"push_delete f (Local deletion (active push))"}},
      {"remote later than local deletion",
       {Tomb("f", T)},
       {Live("f", T + 2, "h1")},
       {"download f (New file)"}},
      {"remote as old as local deletion",
       {Tomb("f", T)},
       {Live("f", T, "h1")},
       {"download f (New file)"}},
      {"same hash", {Live("f", T, "h1")}, {Live("f", T + 9, "h1")}, {}},
      {"remote newer",
       {Live("f", T, "h1")},
       {Live("f", T + 1, "h2")},
       {"download f (Remote is newer)"}},
      {"remote newer by a fraction",
       {Live("f", T, "h1")},
       {later(Live("f", T, "h2"), std::chrono::milliseconds(500))},
       {"download f (Remote is newer)"}},
      {"local newer",
       {Live("f", T + 1, "h1")},
       {Live("f", T, "h2")},
       {"upload f (Local is newer (active push))"}},
      {"same second",
       {Live("f", T, "h1")},
       {Live("f", T, "h2")},
       {"conflict f (Simultaneous edit)"}},
      {"directories agree", {Dir("d", T)}, {Dir("d", T + 5)}, {}},
      {"new remote directory", {}, {Dir("d", T)}, {"download d (New file)"}},
      {"new local directory", {Dir("d", T)}, {}, {"upload d (New local file (active push))"}},
      // A directory's own time moves as entries come and go: against a deletion only the times
      // of the files below it count.
      {"remote deletion of a directory whose time moved since",
       {Dir("d", T + 5)},
       {Tomb("d", T)},
       {"delete d (Remote deletion is newer)"}},
      {"remote deletion of a directory at its second",
       {Dir("d", T)},
       {Tomb("d", T)},
       {"delete d (Remote deletion is newer)"}},
      {"remote deletion of a directory holding only older files",
       {Dir("d", T + 5), Live("d/e/f", T - 1, "h1")},
       {Tomb("d", T), Tomb("d/e/f", T)},
       {"delete d (Remote deletion is newer)", "delete d/e/f (Remote deletion is newer)"}},
      {"remote deletion of a directory holding a newer file",
       {Dir("d", T - 5), Live("d/e/f", T + 1, "h1")},
       {Tomb("d", T)},
       {"upload d (Restoring deleted file (local is newer))",
        "upload d/e/f (New local file (active push))"}},
      {"local deletion of a directory whose time moved on the peer",
       {Tomb("d", T)},
       {Dir("d", T + 5)},
       {"push_delete d (Local deletion (active push))"}},
      {"local deletion of a directory the peer holds a newer file in",
       {Tomb("d", T)},
       {Dir("d", T - 5), Live("d/f", T, "h1")},
       {"download d (New file)", "download d/f (New file)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Plan(c.local, c.remote), c.want);
  }
}

// A rename needs a local tombstone whose old path the peer still holds with the same hash as the
// new local file. copy.txt matches keep.txt, but that file is still live, so it is uploaded as a
// new one.
TEST_F(EngineTest, RenameAndCopyDetectionLooksAtContentOnDisk) {
  PutLocal("b.txt", "moved", T + 1);
  PutLocal("keep.txt", "copied", T);
  PutLocal("copy.txt", "copied", T + 1);
  const auto moved = Content("b.txt", T + 1, "moved");
  const auto kept = Content("keep.txt", T, "copied");
  const auto copy = Content("copy.txt", T + 1, "copied");

  // b.txt is a.txt renamed; copy.txt is a copy of keep.txt, which is still there.
  EXPECT_EQ(Plan({moved, Tomb("a.txt", T + 2), kept, copy}, {Content("a.txt", T, "moved"), kept}),
            (std::vector<std::string>{"push_delete a.txt (Local deletion (active push))",
                                      "push_rename b.txt <- a.txt (Rename from a.txt)",
                                      "upload copy.txt (New local file (active push))"}));

  // A new remote file whose content is on disk here is copied; content only in the index, or
  // only in a directory entry, is not a source.
  fs::remove(Local("b.txt"));
  // Both new remote files match an indexed hash. keep.txt is on disk and serves as the source for
  // new.txt; b.txt has just been removed while its entry remains, so other.txt has to be
  // downloaded.
  EXPECT_EQ(Plan({moved, kept},
                 {moved, kept, Content("new.txt", T, "copied"), Content("other.txt", T, "moved")}),
            (std::vector<std::string>{"download other.txt (New file)",
                                      "local_copy new.txt <- keep.txt (Local copy detected)"}));
  // Directories d and e have the same marker hash, which must not be taken for equal content: e is
  // planned as a plain download.
  EXPECT_EQ(Plan({Dir("d", T)}, {Dir("d", T), Dir("e", T)}),
            (std::vector<std::string>{"download e (New file)"}));
}

// A completed download puts its path in cooldown, so that a peer index which is slightly behind
// does not fetch the file again. Uploads and deletions in either direction stay possible during
// that time.
TEST_F(EngineTest, CooldownHoldsBackDownloadsOnly) {
  stats_->RegisterTransfer("x", TransferType::kDownload, "f", folder_.id, "Docs", "p", "P", 1);
  stats_->CompleteTransfer("x");
  // Checked first because the empty plans below would prove nothing if the path were not in
  // cooldown.
  ASSERT_TRUE(stats_->IsPathInCooldown(folder_.id, "f"));
  // Without the cooldown this pair would give "Remote is newer" and the next one "New file"; both
  // kinds of download are held back.
  EXPECT_EQ(Plan({Live("f", T, "h1")}, {Live("f", T + 1, "h2")}), std::vector<std::string>{});
  EXPECT_EQ(Plan({}, {Live("f", T + 1, "h2")}), std::vector<std::string>{});
  EXPECT_EQ(Plan({Live("f", T + 2, "h1")}, {Live("f", T + 1, "h2")}),
            (std::vector<std::string>{"upload f (Local is newer (active push))"}));
  EXPECT_EQ(Plan({Live("f", T, "h1")}, {Tomb("f", T + 1)}),
            (std::vector<std::string>{"delete f (Remote deletion is newer)"}));
  EXPECT_EQ(Plan({Tomb("f", T + 2)}, {Live("f", T + 1, "h2")}),
            (std::vector<std::string>{"push_delete f (Local deletion (active push))"}));
  // Thirty-one seconds are enough for the cooldown to end, and the same remote entry as before is
  // then downloaded.
  now_ += std::chrono::seconds(31);
  EXPECT_EQ(Plan({}, {Live("f", T + 1, "h2")}),
            (std::vector<std::string>{"download f (New file)"}));

  // A transfer that named its version holds back only that version: an edit made on the peer
  // right after it is fetched at once.
  stats_->RegisterTransfer("y", TransferType::kDownload, "g", folder_.id, "Docs", "p", "P", 1);
  // The version has to be set while the transfer is still registered, before it completes.
  // Transfer "x" above never set one, so its cooldown held back whatever version the peer offered.
  stats_->SetTransferVersion("y", "h1");
  stats_->CompleteTransfer("y");
  // The peer still offers h1, the version just transferred, so it is held back even though the
  // local entry says h0. With h2 in the next check the versions differ and the download goes
  // ahead.
  EXPECT_EQ(Plan({Live("g", T, "h0")}, {Live("g", T + 1, "h1")}), std::vector<std::string>{});
  EXPECT_EQ(Plan({Live("g", T, "h1")}, {Live("g", T + 1, "h2")}),
            (std::vector<std::string>{"download g (Remote is newer)"}));
  EXPECT_EQ(Plan({}, {Live("g", T + 1, "h2")}),
            (std::vector<std::string>{"download g (New file)"}));
}

TEST_F(EngineTest, PathsLeavingTheFolderAreLeftOut) {
  // The escaping entries below carry the same content as this file. If one slipped through, it
  // could show up as a local copy as well as a download, and the empty plan rules out both.
  PutLocal("here.txt", "content", T);
  const auto here = Content("here.txt", T, "content");
  std::vector<core::FileMetadata> remote = {here};
  // Covers parent steps, absolute paths, network shares and drive prefixes, with backslashes
  // counting as separators too. "a/./../.." looks harmless at its start but ends one level above
  // the folder: a, back to the folder, then out of it. The empty path and "." name the folder
  // itself.
  for (const char* path : {"../outside.txt", "a/../../b", "/etc/passwd", "\\\\server\\share",
                           "C:\\x", "c:x", "a\\..\\..\\b", "", ".", "a/./../.."}) {
    remote.push_back(Content(path, T + 5, "content"));
    remote.push_back(Tomb(std::string(path) + "/t", T + 5));
  }
  EXPECT_EQ(Plan({here}, remote), std::vector<std::string>{});
}

TEST_F(EngineTest, APeersEntriesInTheConfigurationDirectoryAreLeftOut) {
  // The folder holds the node's configuration directory: a peer announcing files there (its key,
  // its database) must never have them downloaded over the node's own.
  EngineOptions options;
  // The private directory is given as a full path inside the synced folder, while peer entries are
  // relative, so the two must be brought to the same form before they are compared.
  options.private_dir = Local(".lorvane");
  engine_ = MakeEngine(semaphore_, options);
  const auto notes = Content("notes.txt", T + 5, "notes");
  // Covers the directory's own name as well as paths below it. notes.txt is there to show that the
  // rest of the peer's index is still planned.
  EXPECT_EQ(Plan({}, {notes, Content(".lorvane/key.pem", T + 5, "key"),
                      Content(".lorvane", T + 5, "x"), Tomb(".lorvane/state.db", T + 5)}),
            std::vector<std::string>{"download notes.txt (New file)"});
}

// The marker goes before the last dot of the file name: "a.tar.gz" keeps only ".gz" at its end,
// and ".bashrc" counts as all extension, so nothing precedes the marker. A dot in a directory
// name, as in "/f.d/plain", does not count. Each unsuitable character of the peer name becomes one
// underscore, so the seven after "z" give seven.
TEST(ConflictNameTest, KeepsTheExtensionAndUsesASafePeerName) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // Minus one lets mktime work out daylight saving itself. The time is built from local calendar
  // fields, so the expected names hold in whatever zone the test runs.
  tm.tm_isdst = -1;
  const core::Time at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const struct {
    const char* path;
    const char* peer;
    const char* want;
  } cases[] = {
      {"/f/notes.txt", "Laptop", "/f/notes.conflict-Laptop-20240131-235959.txt"},
      {"/f/Makefile", "Laptop", "/f/Makefile.conflict-Laptop-20240131-235959"},
      {"/f/dir/.bashrc", "Laptop", "/f/dir/.conflict-Laptop-20240131-235959.bashrc"},
      {"/f/a.tar.gz", "a/b", "/f/a.tar.conflict-a_b-20240131-235959.gz"},
      {"/f.d/plain", "x:y*z?\"<>|\\\t", "/f.d/plain.conflict-x_y_z_______-20240131-235959"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ConflictCopyName(c.path, c.peer, at), c.want);
  }
}

TEST(LogTimeTest, PrintsDateTimeFractionAndZone) {
  // The fraction is printed without trailing zeros, so 250 milliseconds give ".25", and a whole
  // second has no fraction or dot at all.
  const core::Time t = core::FromUnixSeconds(1706745599) + std::chrono::milliseconds(250);
  EXPECT_EQ(FormatLogTime(t, true), "2024-01-31 23:59:59.25 +0000 UTC");
  EXPECT_EQ(FormatLogTime(core::FromUnixSeconds(1706745599), true),
            "2024-01-31 23:59:59 +0000 UTC");
  // The first eight characters are kept, and a shorter hash comes back unchanged rather than being
  // read past its end.
  EXPECT_EQ(ShortHash("abcdef0123"), "abcdef01");
  EXPECT_EQ(ShortHash("abc"), "abc");
}

TEST_F(EngineTest, PhasesRunResumableDownloadsFirstAndDeletionsLastDeepestFirst) {
  PutRemote("resume.txt", "resumed content", T + 5);
  PutLocal("resume.txt", "old content", T);
  // This leftover temporary file is what makes the download resumable. resume.txt is therefore
  // fetched through a block list and blocks, while new.txt, which has none, is streamed.
  WriteFile(Local("resume.txt.tmp-lorvane"), "partial");
  PutRemote("new.txt", "new", T);
  PutLocal("d/e/f.txt", "f", T);
  PutLocal("d/g.txt", "g", T);
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "d", 0, core::FromUnixSeconds(T), "directory", true, 0)
                  .has_value());
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "d/e", 0, core::FromUnixSeconds(T), "directory", true, 0)
                  .has_value());
  std::vector<SyncOp> plan;
  // Appends an operation and returns a reference into the vector. The reference is good only until
  // the next call, which may move the elements, so each one is filled in before another is added.
  const auto op = [&](SyncAction action, const std::string& path) -> SyncOp& {
    SyncOp& o = plan.emplace_back();
    o.action = action;
    o.relative_path = path;
    return o;
  };
  // The operations are added out of order on purpose: the parent "d" comes before its contents,
  // and a deletion on the peer before the downloads. The engine has to sort this out, not the
  // caller.
  op(SyncAction::kDelete, "d").remote_meta = Tomb("d", T + 10);
  op(SyncAction::kPushDelete, "gone.txt").local_meta = Tomb("gone.txt", T + 10);
  op(SyncAction::kDelete, "d/e/f.txt").remote_meta = Tomb("d/e/f.txt", T + 10);
  op(SyncAction::kDownload, "new.txt").remote_meta = Content("new.txt", T, "new");
  op(SyncAction::kDelete, "d/e").remote_meta = Tomb("d/e", T + 10);
  SyncOp& rename = op(SyncAction::kPushRename, "b.txt");
  rename.local_source = "a.txt";
  rename.local_meta = Live("b.txt", T, "h");
  op(SyncAction::kDelete, "d/g.txt").remote_meta = Tomb("d/g.txt", T + 10);
  op(SyncAction::kDownload, "resume.txt").remote_meta =
      Content("resume.txt", T + 5, "resumed content");
  engine_->executePlan(plan, folder_);

  // resume.txt was added last but is fetched first; the rename comes after the downloads and the
  // peer deletion at the end. Deleting "d" and its contents is local work and makes no calls to
  // the peer.
  EXPECT_EQ(peer_.Calls(),
            (std::vector<std::string>{"blocklist resume.txt", "blocks resume.txt 1",
                                      "stream new.txt", "rename a.txt b.txt", "delete gone.txt"}));
  EXPECT_EQ(ReadFile(Local("resume.txt")), "resumed content");
  EXPECT_EQ(ReadFile(Local("new.txt")), "new");
  EXPECT_FALSE(fs::exists(Local("d"))) << "emptied deepest first, then removed";
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  for (const char* path : {"d", "d/e", "d/e/f.txt", "d/g.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(index->at(path).is_deleted);
    // The tombstones take the peer's deletion time, T + 10, not the engine's clock, which stands
    // at T + 100000. A later time would make the deletion beat edits made after it.
    EXPECT_EQ(core::ToUnixSeconds(index->at(path).modified), T + 10);
  }
}

TEST_F(EngineTest, PeerDeletionOfADirectoryKeepsWhatThePeerCouldNotKnow) {
  PutLocal("d/old.txt", "old", T);
  // Changed at T + 20, after the deletion at T + 10, so the peer cannot have meant this version.
  PutLocal("d/newer.txt", "edited after the deletion", T + 20);
  // Has no index row, so the peer was never told of it and its deletion cannot cover it.
  WriteFile(Local("d/unknown.txt"), "never indexed");
  PutLocal("d/sub/old2.txt", "old", T);
  ASSERT_TRUE(db_->UpdateFile(folder_.id, "d", 0, core::FromUnixSeconds(T), "directory", true, 0)
                  .has_value());
  ASSERT_TRUE(
      db_->UpdateFile(folder_.id, "d/sub", 0, core::FromUnixSeconds(T), "directory", true, 0)
          .has_value());
  // Works through the directory file by file instead of removing the tree: old.txt and the
  // subdirectory go, while the two files above stay and keep "d" itself in place.
  ASSERT_TRUE(engine_->performDelete("d", Tomb("d", T + 10), folder_).has_value());
  EXPECT_FALSE(fs::exists(Local("d/old.txt")));
  EXPECT_FALSE(fs::exists(Local("d/sub")));
  EXPECT_EQ(ReadFile(Local("d/newer.txt")), "edited after the deletion");
  EXPECT_EQ(ReadFile(Local("d/unknown.txt")), "never indexed");
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE(index->at("d").is_deleted) << "the directory survived, so its row stays live";

  // A file deleted by the peer after its last change goes, with its row tombstoned at the
  // peer's time.
  ASSERT_TRUE(engine_->performDelete("d/old.txt", Tomb("d/old.txt", T + 10), folder_).has_value());
  // Read again because the earlier result is a value taken before the second deletion. old.txt was
  // already gone from disk by then, and the call still has to succeed and leave a tombstone.
  index = db_->GetIndex(folder_.id);
  EXPECT_TRUE(index->at("d/old.txt").is_deleted);
}

TEST_F(EngineTest, PeerDeletionOfADirectoryTakesTransferLeftoversButNotATransferUnderWay) {
  // Two directories of the same shape: "d" gets only stale leftovers and must vanish, "e" gets a
  // fresh temporary file and must stay.
  for (const char* d : {"d", "e"}) {
    PutLocal(std::string(d) + "/f.txt", "old", T);
    ASSERT_TRUE(db_->UpdateFile(folder_.id, d, 0, core::FromUnixSeconds(T), "directory", true, 0)
                    .has_value());
  }
  // An interrupted download and an interrupted push from before the deletion.
  for (const char* temp : {"d/g.bin.tmp-lorvane", "d/h.bin.tmp-lorvane-push"}) {
    WriteFile(Local(temp), "partial");
    // Set back to T, before the deletion at T + 10. Left at the time of writing, the leftovers
    // would look like transfers in progress and keep the directory.
    ASSERT_TRUE(util::SetTimesAndMode(Local(temp), core::FromUnixSeconds(T), 0).has_value());
  }
  ASSERT_TRUE(engine_->performDelete("d", Tomb("d", T + 10), folder_).has_value());
  EXPECT_FALSE(fs::exists(Local("d")));

  // A download writing since the deletion keeps its file and so the directory.
  WriteFile(Local("e/g.bin.tmp-lorvane"), "being written");
  // The temporary file was not set back in time, so it counts as newer than the deletion. The call
  // succeeds all the same: f.txt is removed and the directory is left for the running transfer.
  ASSERT_TRUE(engine_->performDelete("e", Tomb("e", T + 10), folder_).has_value());
  EXPECT_FALSE(fs::exists(Local("e/f.txt")));
  EXPECT_EQ(ReadFile(Local("e/g.bin.tmp-lorvane")), "being written");
}

TEST_F(EngineTest, ConflictMovesTheLocalFileAsideOnlyAfterTheDownloadIsVerified) {
  // The peer's version wins the tie-break when its hash is the greater one.
  std::string local = "local edit 0", remote = "remote edit 0";
  // Tries numbered texts until one has a hash greater than the local one. Which side wins depends
  // on the hashes alone, so the test has to pick its content to fix the outcome.
  for (int i = 0; util::Sha256Hex(remote) <= util::Sha256Hex(local); ++i)
    remote = "remote edit " + std::to_string(i);
  PutLocal("notes.txt", local, T);
  auto meta = PutRemote("notes.txt", remote, T);

  // The peer serves something else than it announced: the download fails and nothing moves.
  WriteFile(Remote("notes.txt"), "tampered");
  // The local file may be renamed only once the new content has passed its check. Moving it
  // earlier would leave notes.txt missing after a failed download.
  Status failed = engine_->resolveConflict(meta, Content("notes.txt", T, local), folder_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("integrity check failed"), std::string::npos);
  EXPECT_EQ(ReadFile(Local("notes.txt")), local);
  EXPECT_EQ(lorvane::testing::ReadFile(Local("notes.txt")), local);
  size_t entries = 0;
  // Counts what is directly in the folder. One entry means that only notes.txt is left, with
  // neither a conflict copy nor a partial download beside it.
  for (auto it = fs::directory_iterator(Local("")); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "no conflict copy, no temporary file";

  WriteFile(Remote("notes.txt"), remote);
  ASSERT_TRUE(engine_->resolveConflict(meta, Content("notes.txt", T, local), folder_).has_value());
  EXPECT_EQ(ReadFile(Local("notes.txt")), remote);
  // The clock has not moved since the call, so the same function gives the exact name the engine
  // used.
  const std::string copy = ConflictCopyName(Local("notes.txt").string(), "Lap/top", now_);
  EXPECT_NE(copy.find("notes.conflict-Lap_top-"), std::string::npos);
  EXPECT_EQ(ReadFile(copy), local);

  // The side whose version wins keeps it and leaves the move to the peer.
  peer_.index.clear();
  // The roles are swapped: the peer now offers the text with the smaller hash, so the local
  // version wins. The call succeeds without changing the file, and both sides reach the same
  // result because they compare the same two hashes.
  ASSERT_TRUE(engine_
                  ->resolveConflict(Content("notes.txt", T, local), Content("notes.txt", T, remote),
                                    folder_)
                  .has_value());
  EXPECT_EQ(ReadFile(Local("notes.txt")), remote);
}

TEST_F(EngineTest, LocalCopyGoesThroughATemporaryFileAndFallsBackToDownload) {
  PutLocal("src.txt", "shared content", T);
  auto wanted = PutRemote("copy/dst.txt", "shared content", T + 3);
  // Changes only the entry handed to the copy, to show that the mode comes from the peer's
  // metadata and not from src.txt.
  wanted.file_mode = 0600;
  ASSERT_TRUE(engine_->performLocalCopy("src.txt", "copy/dst.txt", wanted, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("copy/dst.txt")), "shared content");
  EXPECT_EQ(fs::status(Local("copy/dst.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A local copy counts as a completed transfer and puts its path in cooldown as a download would,
  // though the peer was never called.
  EXPECT_TRUE(stats_->IsPathInCooldown(folder_.id, "copy/dst.txt"));
  EXPECT_TRUE(peer_.Calls().empty());

  // A source whose content changed since it was indexed is not copied: the peer's version is
  // downloaded instead. A source that is gone falls back the same way.
  WriteFile(Local("src.txt"), "changed since indexed");
  auto other = PutRemote("other.txt", "shared content", T + 3);
  std::vector<SyncOp> plan(2);
  // The index row of src.txt still has the old hash, so the mismatch shows only when the bytes are
  // hashed. Copying blindly would store the changed text under the peer's version of other.txt.
  plan[0] = {SyncAction::kLocalCopy, "other.txt", "Local copy detected", other, {}, "src.txt"};
  plan[1] = {SyncAction::kLocalCopy,
             "third.txt",
             "Local copy detected",
             PutRemote("third.txt", "third", T),
             {},
             "missing.txt"};
  engine_->executePlan(plan, folder_);
  EXPECT_EQ(ReadFile(Local("other.txt")), "shared content");
  EXPECT_EQ(ReadFile(Local("third.txt")), "third");
  EXPECT_EQ(peer_.Calls(), (std::vector<std::string>{"stream other.txt", "stream third.txt"}));
  // The copy that was given up must not leave its temporary file behind, where it could pass for a
  // partial download.
  EXPECT_FALSE(fs::exists(Local("other.txt.tmp-lorvane")));
}

TEST_F(EngineTest, FailuresAreReportedAndCountedPerPath) {
  auto meta = PutRemote("f.txt", "content", T);
  // The announced hash cannot match what the peer serves, so the download fails in the same way on
  // each run.
  meta.version_hash = util::Sha256Hex("something else");
  std::vector<SyncOp> plan(1);
  plan[0].action = SyncAction::kDownload;
  plan[0].relative_path = "f.txt";
  plan[0].remote_meta = meta;
  engine_->executePlan(plan, folder_);
  engine_->executePlan(plan, folder_);
  // One failure per run adds up to two, which shows that failures in a row accumulate for the
  // path.
  EXPECT_EQ(stats_->FailureCount(folder_.id, "f.txt"), 2);
  auto last = stats_->GetStats().last_error;
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->folder_id, folder_.id);
  EXPECT_EQ(last->peer_name, "Lap/top");
  // A match at position 0 checks the beginning only, as the hashes that follow in the message vary
  // with the content.
  EXPECT_EQ(last->error.rfind("f.txt: integrity check failed. Expected ", 0), 0u) << last->error;
  EXPECT_TRUE(stats_->GetStats().active_transfers.empty());

  plan[0].remote_meta.version_hash = util::Sha256Hex("content");
  // With the right hash the same operation succeeds, and a success sets the count for the path
  // back to zero.
  engine_->executePlan(plan, folder_);
  EXPECT_EQ(stats_->FailureCount(folder_.id, "f.txt"), 0);
  EXPECT_EQ(ReadFile(Local("f.txt")), "content");
}

TEST_F(EngineTest, OneSemaphoreLimitsEveryEngineOfThePeer) {
  // Two slots for two engines with three downloads each. If the limit were applied per engine, up
  // to four could run at once.
  Semaphore shared(2);
  auto first = MakeEngine(shared);
  auto second = MakeEngine(shared);
  // Each download waits until two run at once, so the limit is reached and any excess shows.
  peer_.rendezvous = 2;
  std::vector<SyncOp> plan;
  for (int i = 0; i < 3; ++i) {
    SyncOp op;
    op.action = SyncAction::kDownload;
    op.relative_path = "f" + std::to_string(i);
    op.remote_meta = PutRemote(op.relative_path, "x", T);
    plan.push_back(op);
  }
  core::Folder other = folder_;
  other.id = "folder-2";
  // The second engine writes to a directory of its own, so both can fetch the same names without
  // touching each other's files.
  other.local_path = (dir_ / "local2").string();
  fs::create_directories(other.local_path);
  std::thread t([&] { first->executePlan(plan, folder_); });
  second->executePlan(plan, other);
  t.join();
  // Exactly two: fewer would mean that the slots were not used in parallel, more that the engines
  // did not share the limit.
  EXPECT_EQ(peer_.MaxConcurrent(), 2);
}

TEST_F(EngineTest, ActiveSyncExchangesUnderThePeersFolderIdAndPassiveSyncPlansWithTheGivenIndex) {
  PutRemote("a.txt", "from peer", T);
  PutLocal("mine.txt", "mine", T);
  // The peer's name for the folder differs from the local id "folder-1". The exchange must use the
  // peer's, while rows and files stay under the local one.
  engine_->StartSync("peers-id-for-folder", folder_);
  const auto calls = peer_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "exchange peers-id-for-folder");
  EXPECT_EQ(ReadFile(Local("a.txt")), "from peer");
  EXPECT_EQ(peer_.Pieces().size(), 1u);  // mine.txt pushed

  WriteFile(Remote("b.txt"), "passive");
  const core::FileMetadata passive = Content("b.txt", T, "passive");
  // b.txt is on the peer's disk but not in its index, so the download can come only from the index
  // passed in here.
  ASSERT_TRUE(
      engine_->ProcessRemoteIndex(Index{{passive.relative_path, passive}}, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("b.txt")), "passive");
}

// A plan with nothing to do is not worked out again for the same inputs; any change to either
// index, or an operation that was only put off, must still be planned.
TEST_F(EngineTest, PassivePlansFollowEveryChangeAfterAQuietOne) {
  PutLocal("same.txt", "same", T);
  const core::FileMetadata same = Content("same.txt", T, "same");
  // Plays the part of a peer sending its index. The map is built anew each time, so a repeat can
  // be recognised only by its content.
  const auto passive = [&](const std::vector<core::FileMetadata>& files) {
    Index remote;
    for (const auto& m : files) remote[m.relative_path] = m;
    ASSERT_TRUE(engine_->ProcessRemoteIndex(std::move(remote), folder_).has_value());
  };
  passive({same});
  passive({same});  // quiet twice
  EXPECT_TRUE(peer_.Calls().empty());

  // The peer's index changes: a new file.
  WriteFile(Remote("new.txt"), "new");
  const core::FileMetadata added = Content("new.txt", T, "new");
  passive({same, added});
  EXPECT_EQ(ReadFile(Local("new.txt")), "new");
  // Settles the state again: both sides now agree, so this is another quiet plan for the next
  // change to break through.
  passive({same, added});

  // The local index changes under the same remote index: the local file is pushed.
  PutLocal("mine.txt", "mine", T);
  passive({same, added});
  EXPECT_EQ(peer_.Pieces().size(), 1u);

  // A download held back by the path's cooldown is planned once the cooldown is over, though
  // neither index changed in between.
  PutLocal("mine.txt", "mine", T);  // the peer now has it too
  // Without this entry in the peer's index, mine.txt would count as a new local file and be pushed
  // again by the calls below.
  const core::FileMetadata mine = Content("mine.txt", T, "mine");
  stats_->RegisterTransfer("x", TransferType::kDownload, "later.txt", folder_.id, "Docs", "p", "P",
                           1);
  stats_->CompleteTransfer("x");
  WriteFile(Remote("later.txt"), "later");
  const core::FileMetadata later = Content("later.txt", T, "later");
  // The plan comes out empty only because the cooldown holds later.txt back. Remembering it as
  // quiet would make the next call skip the download for good, since its inputs are the same.
  passive({same, added, mine, later});
  EXPECT_FALSE(fs::exists(Local("later.txt")));
  now_ += std::chrono::seconds(31);
  passive({same, added, mine, later});
  EXPECT_EQ(ReadFile(Local("later.txt")), "later");
}

TEST(IndexDigestTest, FollowsEveryFieldAndNotTheMapsOrder) {
  core::FileMetadata base;
  base.relative_path = "a/b.txt";
  base.modified = core::FromUnixSeconds(1000);
  base.size = 10;
  base.version_hash = "abc";
  base.file_mode = 0644;
  const auto digest = [](const std::vector<core::FileMetadata>& files) {
    Index index;
    for (const auto& m : files) index[m.relative_path] = m;
    return IndexDigest(index);
  };
  core::FileMetadata other = base;
  other.relative_path = "c.txt";
  const uint64_t reference = digest({base, other});
  Index reversed;
  // Reserving buckets and inserting in the opposite order can make the map iterate differently, so
  // a digest that depended on that order could come out different here.
  reversed.reserve(64);
  reversed[other.relative_path] = other;
  reversed[base.relative_path] = base;
  EXPECT_EQ(IndexDigest(reversed), reference);
  EXPECT_NE(digest({base}), reference);
  EXPECT_NE(digest({}), digest({base}));

  // Each change touches one field. The one-nanosecond step shows that times go into the digest at
  // full precision; a digest of whole seconds would miss a quick second edit.
  const std::function<void(core::FileMetadata&)> changes[] = {
      [](core::FileMetadata& m) { m.version_hash = "abd"; },
      [](core::FileMetadata& m) { m.modified += std::chrono::nanoseconds(1); },
      [](core::FileMetadata& m) { m.size = 11; },
      [](core::FileMetadata& m) { m.is_deleted = true; },
      [](core::FileMetadata& m) { m.is_directory = true; },
      [](core::FileMetadata& m) { m.file_mode = 0600; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    // Starts from the unchanged entry each time, so a differing digest can be put down to that one
    // field.
    core::FileMetadata changed = base;
    changes[i](changed);
    EXPECT_NE(digest({changed, other}), reference);
  }
}

}  // namespace
}  // namespace lorvane::sync
