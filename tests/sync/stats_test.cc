/*
 * Checks the transfer statistics tracker: path cooldowns and failure back-off, live transfers,
 * per-folder download progress, rates, the last error and the history rows. The base fixture hands
 * its trackers a clock that moves only when a test moves it, so time limits are checked to the
 * millisecond without sleeping. A typical test registers a transfer, completes it, moves the clock
 * and asks the tracker again. The history fixture adds a real database; completed transfers are
 * queued for it, so a test flushes the tracker or lets it end before it reads rows back.
 */
#include "sync/stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "state/db.h"
#include "testing/testing.h"

namespace lorvane::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock the test moves by hand.
class FakeClock {
 public:
  // The start is a whole second, so a time taken from this clock survives the conversion to Unix
  // seconds in the history test without rounding.
  FakeClock() : now_(core::FromUnixSeconds(1700000000)) {}
  core::Time Now() const { return now_; }
  // Taking nanoseconds lets callers pass seconds or milliseconds without a cast; the cast here is
  // needed because the clock's own tick may be coarser, in which case the remainder is cut off.
  void Advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<core::Time::duration>(d);
  }
  // Accepts earlier times too; tests go back to show that a forgotten cooldown stays forgotten.
  void Set(core::Time t) { now_ = t; }

 private:
  core::Time now_;
};

// The clock belongs to the fixture and is shared by every tracker a test makes, so moving it moves
// time for all of them.
class StatsTrackerTest : public ::testing::Test {
 protected:
  std::unique_ptr<StatsTracker> MakeTracker(state::DB* db = nullptr) {
    StatsOptions options;
    // The callback holds a pointer to the fixture and reads its clock at each call, so a tracker
    // must not outlive the test that made it. Trackers here are locals of the test body, which end
    // before the fixture does.
    options.now = [this] { return clock_.Now(); };
    return std::make_unique<StatsTracker>(db, options);
  }

  // Registers and completes one download of `path`.
  static void Transfer(StatsTracker& tracker, const std::string& id, const std::string& path,
                       const std::string& folder = "folder-1") {
    // No version is set between the two calls, so the resulting cooldown holds whatever version is
    // asked about. The cooldown starts at the clock's time on completion.
    tracker.RegisterTransfer(id, TransferType::kDownload, path, folder, "Docs", "peer-1", "laptop",
                             10);
    tracker.CompleteTransfer(id);
  }

  FakeClock clock_;
};

// The back-off is 30 s doubled for each failure after the first, cut at 3600 s: 7 failures give 30
// * 64 = 1920 s, and 8 would give 3840 s, so the cap applies. Zero and negative counts get the
// plain 30 s. The huge counts make sure that the doubling cannot overflow into a short or negative
// wait.
TEST_F(StatsTrackerTest, CooldownGrowsWithConsecutiveFailuresUpToOneHour) {
  const std::pair<int, seconds> cases[] = {
      {-1, seconds(30)},       {0, seconds(30)},   {1, seconds(30)},    {2, seconds(60)},
      {3, seconds(120)},       {4, seconds(240)},  {5, seconds(480)},   {6, seconds(960)},
      {7, seconds(1920)},      {8, seconds(3600)}, {40, seconds(3600)}, {100, seconds(3600)},
      {1 << 30, seconds(3600)}};
  auto tracker = MakeTracker();
  for (auto [failures, want] : cases) {
    SCOPED_TRACE(failures);
    EXPECT_EQ(tracker->CooldownFor(failures), want);
  }
  // The same table as the engine sees it: a path that failed c times stays in cooldown for the
  // whole back-off after its last attempt and leaves it exactly when the back-off ends.
  for (int failures : {0, 1, 3, 7, 8, 40}) {
    SCOPED_TRACE(failures);
    // A new tracker for each count keeps failures and cooldowns of earlier rounds out of this one;
    // only the clock carries over.
    auto t = MakeTracker();
    std::string path = "f" + std::to_string(failures) + ".txt";
    // Failures are counted by folder and path, apart from any transfer, so they can be reported
    // before one is registered.
    for (int i = 0; i < failures; ++i) t->ReportSyncFailure("folder-1", path);
    core::Time start = clock_.Now();
    Transfer(*t, "id", path);
    seconds want = t->CooldownFor(failures);
    // The end of the cooldown is exclusive. With 3 failures the path is held at 119.999 s and free
    // at 120 s. The held case must be asked first, because an answer that the cooldown has run out
    // also drops the entry.
    clock_.Set(start + want - milliseconds(1));
    EXPECT_TRUE(t->IsPathInCooldown("folder-1", path));
    clock_.Set(start + want);
    EXPECT_FALSE(t->IsPathInCooldown("folder-1", path));
    // Puts the shared clock back so that every round starts from the same instant.
    clock_.Set(start);
  }
}

TEST_F(StatsTrackerTest, CooldownEndsAfterThirtySecondsAndIsForgotten) {
  auto tracker = MakeTracker();
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "a.txt"));
  core::Time done = clock_.Now();
  Transfer(*tracker, "t1", "a.txt");

  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a.txt"));
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "b.txt"));
  // One millisecond short of the 30 s that a path without failures waits.
  clock_.Set(done + seconds(29) + milliseconds(999));
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a.txt"));
  clock_.Set(done + seconds(30));
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "a.txt"));
  // The first negative answer removed the entry: going back in time does not revive it.
  clock_.Set(done + seconds(10));
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "a.txt"));
}

// A path is released early only when three things hold together: the transfer named its version,
// the plan names a different one, and the path has no failures. Each row of the table breaks one
// of these conditions, except the second, which meets them all and is not held.
TEST_F(StatsTrackerTest, CooldownAfterASuccessHoldsBackOnlyTheVersionMoved) {
  struct Case {
    const char* name;
    const char* moved;  // version the transfer moved ("" = not told)
    int failures;       // consecutive failures of the path before the plan asks
    const char* asked;  // version the plan would fetch ("" = not told)
    bool held;
  };
  const Case cases[] = {
      {"the version just moved", "h1", 0, "h1", true},
      {"an edit made since", "h1", 0, "h2", false},
      {"a version the plan does not name", "h1", 0, "", true},
      {"after a transfer that named no version", "", 0, "h2", true},
      {"an edit while the path backs off from a failure", "h1", 1, "h2", true},
      {"an edit while the path backs off from failures", "h1", 3, "h2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = MakeTracker();
    for (int i = 0; i < c.failures; ++i) tracker->ReportSyncFailure("folder-1", "a.txt");
    tracker->RegisterTransfer("t", TransferType::kDownload, "a.txt", "folder-1", "Docs", "peer-1",
                              "laptop", 10);
    // With no version in the table the call is left out altogether, so the tracker sees a transfer
    // that was never given one.
    if (*c.moved != '\0') tracker->SetTransferVersion("t", c.moved);
    tracker->CompleteTransfer("t");
    // One second is well inside even the shortest cooldown, so the answer below depends on
    // versions and failures, not on time.
    clock_.Advance(seconds(1));
    EXPECT_EQ(tracker->IsPathInCooldown("folder-1", "a.txt", c.asked), c.held);
    // Asking about another version leaves the cooldown of the one moved in place.
    EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a.txt", c.moved));
    // Comes on top of the second already passed, so the clock is 31 s past completion without
    // failures and 121 s with three, beyond the end in each case.
    clock_.Advance(tracker->CooldownFor(c.failures));
    EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "a.txt", c.asked));
  }

  // An upload sent this node's own version: it holds back no version a plan would fetch, unless
  // the path backs off from failures.
  auto tracker = MakeTracker();
  tracker->RegisterTransfer("up", TransferType::kUpload, "b.txt", "folder-1", "Docs", "peer-1",
                            "laptop", 10);
  tracker->CompleteTransfer("up");
  // The order matters: the next line shows that this negative answer did not remove the entry, and
  // the last check needs the same entry still there to be held by the failure.
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "b.txt", "h2"));
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "b.txt"));
  tracker->ReportSyncFailure("folder-1", "b.txt");
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "b.txt", "h2"));
}

// Failure counts are kept per path: clearing a.txt must leave b.txt at 1.
TEST_F(StatsTrackerTest, SuccessClearsFailureCountAndRestoresShortCooldown) {
  auto tracker = MakeTracker();
  for (int i = 0; i < 3; ++i) tracker->ReportSyncFailure("folder-1", "a.txt");
  tracker->ReportSyncFailure("folder-1", "b.txt");
  EXPECT_EQ(tracker->FailureCount("folder-1", "a.txt"), 3);
  EXPECT_EQ(tracker->FailureCount("folder-1", "b.txt"), 1);

  core::Time start = clock_.Now();
  Transfer(*tracker, "t1", "a.txt");
  clock_.Set(start + seconds(100));
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a.txt"));  // 120 s after three failures

  // Neither the clock nor the transfer changes between the answers before and after this call. The
  // cooldown length is therefore taken from the failure count at the time of asking: 100 s lies
  // inside 120 s but beyond 30 s.
  tracker->ReportSyncSuccess("folder-1", "a.txt");
  EXPECT_EQ(tracker->FailureCount("folder-1", "a.txt"), 0);
  EXPECT_EQ(tracker->FailureCount("folder-1", "b.txt"), 1);
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "a.txt"));  // back to 30 s, long elapsed

  core::Time again = clock_.Now();
  // A new transfer after the success waits the short time again, which shows that the old count of
  // three left nothing behind.
  Transfer(*tracker, "t2", "a.txt");
  clock_.Set(again + seconds(30));
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "a.txt"));

  tracker->ReportSyncSuccess("folder-1", "never-failed.txt");  // nothing to clear
  EXPECT_EQ(tracker->FailureCount("folder-1", "never-failed.txt"), 0);
}

// The clock stands still throughout, so every cooldown that ends here was ended by a reset and not
// by time.
TEST_F(StatsTrackerTest, CooldownsAndFailuresBelongToOneFolderEach) {
  auto tracker = MakeTracker();
  // The same path in two folders: separate cooldowns and failure counts.
  Transfer(*tracker, "t1", "notes.md", "folder-1");
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "notes.md"));
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-2", "notes.md"));
  tracker->ReportSyncFailure("folder-1", "notes.md");
  EXPECT_EQ(tracker->FailureCount("folder-1", "notes.md"), 1);
  EXPECT_EQ(tracker->FailureCount("folder-2", "notes.md"), 0);
  // A success in folder-2 for a path that failed only in folder-1 must not clear folder-1's count.
  tracker->ReportSyncSuccess("folder-2", "notes.md");
  EXPECT_EQ(tracker->FailureCount("folder-1", "notes.md"), 1);

  // Resetting one folder's cooldowns leaves the other's running.
  Transfer(*tracker, "t2", "notes.md", "folder-2");
  Transfer(*tracker, "t3", "b.txt", "folder-2");
  // The path still has one failure in folder-1, so the reset ends a cooldown even while the path
  // is backing off.
  tracker->ResetSyncCooldown("folder-1");
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "notes.md"));
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-2", "notes.md"));
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-2", "b.txt"));
  tracker->ResetSyncCooldown("folder-2");
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-2", "notes.md"));
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-2", "b.txt"));
}

// Progress calls add up (30 + 12 = 42) instead of setting a total. Registering a known ID again
// keeps its type, path, folder and peer and can only fill in a size that was still zero: 100 is
// taken, 200 is ignored.
TEST_F(StatsTrackerTest, TransferLifecycleIsVisibleInSnapshots) {
  auto tracker = MakeTracker();
  core::Time start = clock_.Now();
  tracker->RegisterTransfer("t1", TransferType::kUpload, "a/b.bin", "folder-1", "Docs", "peer-1",
                            "laptop", 0);
  clock_.Advance(seconds(5));
  // A second registration keeps the start time and takes the first non-zero size only.
  tracker->RegisterTransfer("t1", TransferType::kDownload, "other", "f", "l", "p", "n", 100);
  tracker->RegisterTransfer("t1", TransferType::kDownload, "other", "f", "l", "p", "n", 200);
  tracker->UpdateTransfer("t1", 30);
  tracker->UpdateTransfer("t1", 12);
  tracker->SetTransferStatus("t1", kStatusVerifying);
  // Unknown IDs change nothing.
  tracker->UpdateTransfer("nope", 1000);
  tracker->SetTransferStatus("nope", kStatusAnalyzing);

  StatsSnapshot snap = tracker->GetStats();
  ASSERT_EQ(snap.active_transfers.size(), 1u);
  const ActiveTransfer& t = snap.active_transfers[0];
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.type, TransferType::kUpload);
  EXPECT_EQ(t.path, "a/b.bin");
  EXPECT_EQ(t.folder_id, "folder-1");
  EXPECT_EQ(t.folder_label, "Docs");
  EXPECT_EQ(t.peer_id, "peer-1");
  EXPECT_EQ(t.peer_name, "laptop");
  EXPECT_EQ(t.total_size, 100);
  EXPECT_EQ(t.transferred, 42);
  EXPECT_EQ(t.status, kStatusVerifying);
  EXPECT_EQ(t.start_time, start);
  EXPECT_EQ(t.last_updated, start + seconds(5));

  tracker->CompleteTransfer("t1");
  EXPECT_TRUE(tracker->GetStats().active_transfers.empty());
  // The cooldown falls on the path of the first registration.
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a/b.bin"));

  // Completing an unknown ID starts no cooldown.
  tracker->CompleteTransfer("nope");
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "other"));
}

// A folder's figures are a pair: bytes planned, then bytes done. Planned sizes come from
// BeginFolderDownloads; done bytes come from downloads of planned paths in that folder.
TEST_F(StatsTrackerTest, FolderProgressCountsPlannedDownloadsUntilTheLastSyncEnds) {
  auto tracker = MakeTracker();
  // The pair of -1 stands for a folder that has no entry, which keeps it distinct from one whose
  // figures are zero.
  const auto progress = [&](const std::string& folder) {
    auto all = tracker->GetFolderProgress();
    auto it = all.find(folder);
    return it == all.end() ? FolderProgress{-1, -1} : it->second;
  };
  const auto download = [&](const std::string& id, const std::string& path,
                            const std::string& folder = "f") {
    // Registers with size 0, so the sizes counted below can come only from the plan.
    tracker->RegisterTransfer(id, TransferType::kDownload, path, folder, "Docs", "p", "n", 0);
  };
  EXPECT_TRUE(tracker->GetFolderProgress().empty());

  tracker->BeginFolderDownloads("f", {{"a", 100}, {"b", 50}, {"empty", 0}});
  EXPECT_EQ(progress("f"), (FolderProgress{150, 0}));
  download("t-a", "a");
  tracker->UpdateTransfer("t-a", 30);
  EXPECT_EQ(progress("f"), (FolderProgress{150, 30}));
  // The transfer now stands at 530 bytes, but path "a" adds no more than its planned 100.
  tracker->UpdateTransfer("t-a", 500);  // never more than the planned size
  EXPECT_EQ(progress("f"), (FolderProgress{150, 100}));

  // Uploads, unplanned paths and other folders do not count.
  tracker->RegisterTransfer("up-b", TransferType::kUpload, "b", "f", "Docs", "p", "n", 50);
  tracker->UpdateTransfer("up-b", 50);
  download("t-x", "x");
  tracker->UpdateTransfer("t-x", 10);
  // Same path as a planned one but in folder "g". If the folder were ignored, completing it would
  // count all 50 bytes of "b".
  download("t-other", "b", "g");
  tracker->UpdateTransfer("t-other", 10);
  tracker->CompleteTransfer("t-other");
  EXPECT_EQ(progress("f"), (FolderProgress{150, 100}));
  EXPECT_EQ(progress("g"), (FolderProgress{-1, -1}));

  // A second sync of the folder adds its own paths; one already pending counts once.
  tracker->BeginFolderDownloads("f", {{"b", 50}, {"c", 25}});
  EXPECT_EQ(progress("f"), (FolderProgress{175, 100}));

  // A download that ends counts whole (blocks found locally were never received), even one
  // dropped from the snapshot as stale meanwhile.
  download("t-b", "b");
  tracker->UpdateTransfer("t-b", 10);
  clock_.Advance(seconds(301));
  // More than a preparation: this snapshot drops the stale transfers. The later update of t-b
  // still counts towards the folder, 10 + 10 = 20 bytes on top of the 100 of "a", which gives 120.
  EXPECT_TRUE(tracker->GetStats().active_transfers.empty());
  tracker->UpdateTransfer("t-b", 10);
  EXPECT_EQ(progress("f"), (FolderProgress{175, 120}));
  tracker->CompleteTransfer("t-b");
  tracker->CompleteTransfer("t-a");
  download("t-c", "c");
  // Not a byte was reported for "c", yet completing it adds its full 25, so the total reaches 100
  // + 50 + 25 = 175.
  tracker->CompleteTransfer("t-c");
  download("t-e", "empty");
  tracker->CompleteTransfer("t-e");
  EXPECT_EQ(progress("f"), (FolderProgress{175, 175}));
  EXPECT_EQ(tracker->GetStats().folder_progress.at("f"), (FolderProgress{175, 175}));

  // The figures stay while one sync still runs and go with the last one.
  tracker->EndFolderDownloads("f");
  // Begin was called twice for this folder, so it takes two End calls to remove the figures.
  EXPECT_EQ(progress("f"), (FolderProgress{175, 175}));
  tracker->EndFolderDownloads("f");
  EXPECT_TRUE(tracker->GetFolderProgress().empty());
  // If the surplus call drove the number of running syncs below zero, the next Begin would not be
  // counted properly. The bytes done for "a" earlier must not carry over either.
  tracker->EndFolderDownloads("f");  // one too many changes nothing
  tracker->BeginFolderDownloads("f", {{"a", 100}});
  EXPECT_EQ(progress("f"), (FolderProgress{100, 0})) << "a new sync starts from nothing";
}

TEST_F(StatsTrackerTest, StaleTransfersAreDroppedAfterFiveMinutes) {
  auto tracker = MakeTracker();
  core::Time start = clock_.Now();
  tracker->RegisterTransfer("old", TransferType::kDownload, "old.bin", "f", "l", "p", "n", 1);
  clock_.Set(start + seconds(200));
  tracker->RegisterTransfer("young", TransferType::kDownload, "young.bin", "f", "l", "p", "n", 1);

  clock_.Set(start + seconds(300));
  EXPECT_EQ(tracker->GetStats().active_transfers.size(), 2u);  // exactly 300 s is not stale yet

  clock_.Set(start + seconds(301));
  // "old" has had no progress for 301 s and goes; "young" was registered 101 s ago and stays.
  StatsSnapshot snap = tracker->GetStats();
  ASSERT_EQ(snap.active_transfers.size(), 1u);
  EXPECT_EQ(snap.active_transfers[0].id, "young");

  // The dropped transfer's late progress and completion are ignored.
  tracker->UpdateTransfer("old", 5);
  tracker->CompleteTransfer("old");
  EXPECT_FALSE(tracker->IsPathInCooldown("folder-1", "old.bin"));
}

// Rates are bytes since the last accepted calculation divided by the time since then; the
// tracker's creation serves as the first such point.
TEST_F(StatsTrackerTest, RatesFollowTotalsOncePerSecond) {
  auto tracker = MakeTracker();
  tracker->AddDownloaded(400);
  clock_.Advance(milliseconds(500));
  // A call that comes too early must leave the starting point alone. The next one then divides
  // 500000 bytes by 2.5 s and gets 200000; had this call moved the start, it would be 499600 over
  // 2 s, or 249800.
  tracker->CalculateRates();  // too early: nothing changes
  EXPECT_EQ(tracker->GetStats().current_rate_down, 0);

  clock_.Advance(milliseconds(2000));  // 2.5 s since creation
  tracker->AddDownloaded(499600);      // 500 000 in all
  tracker->AddUploaded(1001);
  tracker->CalculateRates();
  StatsSnapshot snap = tracker->GetStats();
  EXPECT_EQ(snap.current_rate_down, 200000);
  EXPECT_EQ(snap.current_rate_up, 400);  // 400.4 cut toward zero
  EXPECT_EQ(snap.total_download, 500000);
  EXPECT_EQ(snap.total_upload, 1001);

  clock_.Advance(seconds(1));
  tracker->CalculateRates();  // nothing moved in the last second
  snap = tracker->GetStats();
  EXPECT_EQ(snap.current_rate_down, 0);
  EXPECT_EQ(snap.current_rate_up, 0);
}

TEST_F(StatsTrackerTest, ReportErrorReplacesLastError) {
  auto tracker = MakeTracker();
  EXPECT_FALSE(tracker->GetStats().last_error.has_value());
  tracker->ReportError("folder-1", "laptop", "first");
  clock_.Advance(seconds(3));
  tracker->ReportError("folder-2", "desktop", "disk full");
  auto err = tracker->GetStats().last_error;
  // Stops the test here when there is no error, because the lines below dereference the optional.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->folder_id, "folder-2");
  EXPECT_EQ(err->peer_name, "desktop");
  EXPECT_EQ(err->error, "disk full");
  EXPECT_EQ(err->occurred_at, clock_.Now());
}

// The fake clock has no lock, so it must not move while the threads run. Standing still, it also
// keeps the shared transfer from going stale and being dropped by the snapshots.
TEST_F(StatsTrackerTest, ConcurrentCountingLosesNothing) {
  auto tracker = MakeTracker();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  tracker->RegisterTransfer("shared", TransferType::kDownload, "s", "f", "l", "p", "n", 0);
  {
    // The jthreads join when this block ends, so the totals below are read after all counting has
    // finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while threads are already
      // running.
      threads.emplace_back([&tracker, i] {
        for (int r = 0; r < kRounds; ++r) {
          tracker->AddDownloaded(1);
          tracker->AddUploaded(2);
          tracker->UpdateTransfer("shared", 1);
          // Every hundredth round, 20 times per thread, a short transfer is added, completed and
          // followed by a snapshot, so the set of transfers changes while the others count. The
          // IDs combine thread and round and so do not collide.
          if (r % 100 == 0) {
            std::string id = "t" + std::to_string(i) + "-" + std::to_string(r);
            tracker->RegisterTransfer(id, TransferType::kUpload, id, "", "", "", "", 1);
            tracker->IsPathInCooldown("folder-1", id);
            tracker->CompleteTransfer(id);
            tracker->GetStats();
          }
        }
      });
    }
  }
  StatsSnapshot snap = tracker->GetStats();
  EXPECT_EQ(snap.total_download, kThreads * kRounds);
  EXPECT_EQ(snap.total_upload, 2 * kThreads * kRounds);
  // The short transfers have all completed, which leaves the shared one with 4 * 2000 = 8000
  // bytes.
  ASSERT_EQ(snap.active_transfers.size(), 1u);
  EXPECT_EQ(snap.active_transfers[0].transferred, kThreads * kRounds);
}

// --- History rows in a real database ---

struct HistoryRow {
  // The fields follow the column order of the SELECT in Rows(), which fills them by position;
  // change both together.
  std::string folder_id, peer_id, action, relative_path;
  int64_t size, timestamp, success;
  std::string error_message;
};

class StatsHistoryTest : public StatsTrackerTest {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use db_ without checking
  // it.
  void SetUp() override {
    auto db = state::NewDB(dir_ / "state.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(db).value();
  }

  // Sees only rows already written, so flush the tracker or let it end first. Rows come in the
  // order of their IDs, and tests compare them by position.
  std::vector<HistoryRow> Rows() {
    std::vector<HistoryRow> rows;
    Status st = db_->Query(
        "SELECT folder_id, peer_id, action, relative_path, size, timestamp, success, "
        "COALESCE(error_message, '') FROM sync_history ORDER BY id",
        {}, [&](const state::Row& r) {
          rows.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Int(5), r.Int(6),
                          r.Text(7)});
          return OkStatus();
        });
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(st) << st.error().message();
    return rows;
  }

  // Declared before db_, so the database object is destroyed first.
  testing::TempDir dir_;
  std::unique_ptr<state::DB> db_;
};

TEST_F(StatsHistoryTest, CompletedTransfersAppendOneRowEach) {
  auto tracker = MakeTracker(db_.get());
  tracker->RegisterTransfer("d1", TransferType::kDownload, "a/x.bin", "folder-1", "Docs", "peer-1",
                            "laptop", 1234);
  tracker->RegisterTransfer("u1", TransferType::kUpload, "y.txt", "folder-2", "Pics", "peer-2",
                            "phone", 7);
  tracker->RegisterTransfer("f1", TransferType::kDownload, "z.txt", "folder-1", "Docs", "peer-1",
                            "laptop", 9);
  tracker->RegisterTransfer("nofolder", TransferType::kUpload, "w.txt", "", "", "peer-1", "", 1);

  tracker->CompleteTransfer("d1");
  // Both transfers were registered at the same time, so the two seconds between their rows show
  // that a row carries the time of completion.
  clock_.Advance(seconds(2));
  tracker->CompleteTransfer("u1");
  tracker->CompleteTransferWithStatus("f1", false, "hash mismatch");
  tracker->CompleteTransfer("nofolder");  // no folder: cooldown but no row
  tracker->CompleteTransfer("unknown");   // not registered: nothing at all
  tracker->CompleteTransfer("d1");        // already completed: nothing at all

  // The clock has moved 2 s since d1 completed; taking them off gives that row's time.
  int64_t t0 = core::ToUnixSeconds(clock_.Now()) - 2;
  // Completed transfers wait in a queue, and this makes sure that their rows are in the database
  // before they are read.
  tracker->FlushHistory();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].folder_id, "folder-1");
  EXPECT_EQ(rows[0].peer_id, "peer-1");
  EXPECT_EQ(rows[0].action, "download");
  EXPECT_EQ(rows[0].relative_path, "a/x.bin");
  EXPECT_EQ(rows[0].size, 1234);
  EXPECT_EQ(rows[0].timestamp, t0);
  EXPECT_EQ(rows[0].success, 1);
  EXPECT_EQ(rows[0].error_message, "");

  EXPECT_EQ(rows[1].action, "upload");
  EXPECT_EQ(rows[1].folder_id, "folder-2");
  EXPECT_EQ(rows[1].peer_id, "peer-2");
  EXPECT_EQ(rows[1].timestamp, t0 + 2);

  EXPECT_EQ(rows[2].relative_path, "z.txt");
  EXPECT_EQ(rows[2].success, 0);
  EXPECT_EQ(rows[2].error_message, "hash mismatch");

  EXPECT_TRUE(tracker->IsPathInCooldown("", "w.txt"));
}

// There is no flush here: the inner block ends the tracker while the database is still open, and
// ending it must write what is queued, in order of completion.
TEST_F(StatsHistoryTest, RowsStillQueuedAreWrittenWhenTheTrackerEnds) {
  {
    auto tracker = MakeTracker(db_.get());
    for (int i = 0; i < 50; ++i) {
      const std::string id = "t" + std::to_string(i);
      tracker->RegisterTransfer(id, TransferType::kDownload, id + ".bin", "folder-1", "Docs",
                                "peer-1", "laptop", i);
      tracker->CompleteTransfer(id);
    }
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rows[i].relative_path, "t" + std::to_string(i) + ".bin");
}

TEST_F(StatsHistoryTest, NoDatabaseMeansNoRowsButCooldownsStillWork) {
  // The fixture's database is open but not given to the tracker, so Rows() can confirm that
  // nothing reached it.
  auto tracker = MakeTracker(nullptr);
  Transfer(*tracker, "t1", "a.txt");
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a.txt"));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(StatsHistoryTest, FailedHistoryInsertKeepsTheTrackerWorking) {
  auto tracker = MakeTracker(db_.get());
  // Closed before the transfer completes, so its row cannot be stored. The cooldown must still
  // start and the transfer must still leave the active list.
  db_->Close();
  Transfer(*tracker, "t1", "a.txt");
  EXPECT_TRUE(tracker->IsPathInCooldown("folder-1", "a.txt"));
  EXPECT_TRUE(tracker->GetStats().active_transfers.empty());
}

}  // namespace
}  // namespace lorvane::sync
