// Two nodes in one process, each with its own database, folder and peer server over TLS on
// 127.0.0.1, synchronised by engines on real clients of each other's servers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/random.h"
#include "indexing/ignore.h"
#include "node_pair.h"
#include "sync/transfer.h"
#include "testing/testing.h"
#include "util/file_io.h"
#include "util/files.h"
#include "util/path_claims.h"
#include "util/sha256.h"

namespace lorvane::sync::testing {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;
using lorvane::testing::WaitUntil;

constexpr int kBlock = 64 * 1024;

std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A time well in the past, so that every file written by a test is older than any tombstone
// the scanner lays (those carry the current time).
int64_t Past(int64_t offset) {
  return core::ToUnixSeconds(std::chrono::system_clock::now()) - 100000 + offset;
}

void SetDirTime(const fs::path& dir, int64_t t) {
  ASSERT_TRUE(util::SetTimesAndMode(dir, core::FromUnixSeconds(t), 0).has_value());
}

class ConvergenceTest : public ::testing::Test {
 protected:
  void Start(NodeOptions options = {}) {
    const core::FolderID folder = crypto::NewUUID().value();
    a_ = std::make_unique<Node>(dir_.path(), "alpha", folder, options);
    b_ = std::make_unique<Node>(dir_.path(), "beta", folder, options);
    ASSERT_TRUE(a_->ConnectTo(*b_).has_value());
    ASSERT_TRUE(b_->ConnectTo(*a_).has_value());
  }
  void TearDown() override {
    if (a_) a_->StopServer();
    if (b_) b_->StopServer();
    a_.reset();
    b_.reset();
  }

  // One round as the peer managers run it: both sides indexed, each side syncs actively (the
  // other runs its passive plan), then both are indexed again as their watchers would.
  void Round() {
    a_->Rescan();
    b_->Rescan();
    a_->SyncWith(*b_);
    a_->Rescan();
    b_->Rescan();
    b_->SyncWith(*a_);
    a_->Rescan();
    b_->Rescan();
  }
  // Runs rounds until both trees and both indexes agree; returns whether they did.
  bool Converge(int max_rounds = 4) {
    for (int i = 0; i < max_rounds; ++i) {
      Round();
      if (Snapshot(a_->root()) == Snapshot(b_->root())) return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Node> a_, b_;
};

TEST_F(ConvergenceTest, NewChangedAndDeletedFilesConvergeInBothDirections) {
  Start();
  WriteWithTime(a_->Path("a.txt"), "from alpha", Past(1));
  WriteWithTime(a_->Path("docs/big.bin"), Pattern(5 * kBlock + 123, 1), Past(2));
  WriteWithTime(b_->Path("b.txt"), "from beta", Past(3));
  WriteWithTime(b_->Path("tree/x/y.txt"), "deep", Past(4));
  WriteWithTime(b_->Path("tree/z.txt"), "z", Past(5));
  ASSERT_TRUE(Converge());
  EXPECT_TRUE(ReadFile(b_->Path("docs/big.bin")) == Pattern(5 * kBlock + 123, 1));
  EXPECT_EQ(ReadFile(a_->Path("tree/x/y.txt")), "deep");

  // Changes on both sides, a deleted file and a deleted tree.
  WriteWithTime(a_->Path("b.txt"), "changed by alpha", Past(10));
  std::string big = Pattern(5 * kBlock + 123, 1);
  big.replace(2 * kBlock + 5, 100, std::string(100, 'Q'));
  WriteWithTime(b_->Path("docs/big.bin"), big, Past(11));
  fs::remove(b_->Path("a.txt"));
  fs::remove_all(a_->Path("tree"));
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(b_->Path("b.txt")), "changed by alpha");
  EXPECT_TRUE(ReadFile(a_->Path("docs/big.bin")) == big);
  EXPECT_FALSE(fs::exists(a_->Path("a.txt")));
  EXPECT_FALSE(fs::exists(b_->Path("tree")));
  auto index = b_->db->GetIndex(b_->folder.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->at("tree/x/y.txt").is_deleted);
  EXPECT_EQ(index->at("b.txt").version_hash, util::Sha256Hex("changed by alpha"));
}

TEST_F(ConvergenceTest, ADeletedTreeStaysDeletedWhateverTheTimesOfItsDirectories) {
  Start();
  const int64_t now = core::ToUnixSeconds(std::chrono::system_clock::now());
  WriteWithTime(a_->Path("tree/x/y.txt"), "deep", Past(4));
  WriteWithTime(a_->Path("tree/z.txt"), "z", Past(5));
  WriteWithTime(a_->Path("kept/old.txt"), "old", Past(6));
  ASSERT_TRUE(Converge());

  // A directory's time is each node's own and moves whenever entries come and go in it (applying
  // the peer's deletions there moves it too): here beta's directories are later than alpha's
  // deletion, and alpha's are at its second.
  for (const char* d : {"tree", "tree/x", "kept"}) SetDirTime(b_->Path(d), now + 60);
  b_->Rescan();
  fs::remove_all(a_->Path("tree"));
  fs::remove_all(a_->Path("kept"));
  // A file written on beta after the deletion keeps its directory alive; the older one goes.
  WriteWithTime(b_->Path("kept/new.txt"), "new", now + 30);
  ASSERT_TRUE(Converge());
  for (Node* node : {a_.get(), b_.get()}) {
    SCOPED_TRACE(node->Path(""));
    EXPECT_FALSE(fs::exists(node->Path("tree")));
    EXPECT_FALSE(fs::exists(node->Path("kept/old.txt")));
    EXPECT_EQ(ReadFile(node->Path("kept/new.txt")), "new");
  }
}

TEST_F(ConvergenceTest, RenameIsPushedAsRenameThenDelete) {
  Start({.passive = false});
  WriteWithTime(a_->Path("a.txt"), "renamed content", Past(1));
  ASSERT_TRUE(Converge());

  fs::create_directories(a_->Path("sub"));
  fs::rename(a_->Path("a.txt"), a_->Path("sub/b.txt"));
  a_->Rescan();
  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  const auto calls = a_->client->Calls();
  auto rename = std::find(calls.begin(), calls.end(), "rename a.txt sub/b.txt");
  auto remove = std::find(calls.begin(), calls.end(), "delete a.txt");
  ASSERT_NE(rename, calls.end());
  ASSERT_NE(remove, calls.end());
  EXPECT_LT(rename - calls.begin(), remove - calls.begin());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "push"), 1) << "only the directory sub";
  EXPECT_EQ(ReadFile(b_->Path("sub/b.txt")), "renamed content");
  EXPECT_FALSE(fs::exists(b_->Path("a.txt")));
}

TEST_F(ConvergenceTest, LocalCopyMovesNoBytes) {
  Start({.passive = false});
  const std::string content = Pattern(3 * kBlock, 2);
  WriteWithTime(b_->Path("orig.bin"), content, Past(1));
  ASSERT_TRUE(Converge());
  WriteWithTime(b_->Path("copies/copy.bin"), content, Past(2));
  b_->Rescan();
  fs::create_directories(a_->Path("copies"));  // the directory itself is not the point here
  a_->Rescan();
  a_->client->ClearCalls();
  const int64_t downloaded = a_->stats->GetStats().total_download;
  a_->SyncWith(*b_);
  EXPECT_TRUE(ReadFile(a_->Path("copies/copy.bin")) == content);
  for (const auto& call : a_->client->Calls()) {
    EXPECT_EQ(call.rfind("blocks", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("stream", 0), std::string::npos) << call;
    EXPECT_EQ(call.rfind("blocklist", 0), std::string::npos) << call;
  }
  EXPECT_EQ(a_->stats->GetStats().total_download, downloaded);
  auto index = a_->db->GetIndex(a_->folder.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("copies/copy.bin").version_hash, util::Sha256Hex(content));
  EXPECT_FALSE(fs::exists(a_->Path("copies/copy.bin.tmp-lorvane")));
}

TEST_F(ConvergenceTest, DownloadProgressOfTheFolderClimbsToThePlannedBytesThenResets) {
  Start({.passive = false});
  const std::map<std::string, std::string> files = {{"big.bin", Pattern(5 * kBlock + 7, 3)},
                                                    {"small.txt", "small"},
                                                    {"sub/mid.bin", Pattern(2 * kBlock, 4)}};
  int64_t planned = 0;
  for (const auto& [path, content] : files) {
    WriteWithTime(b_->Path(path), content, Past(1));
    planned += static_cast<int64_t>(content.size());
  }
  b_->Rescan();
  a_->Rescan();

  // The progress seen when each download starts and as each piece arrives.
  struct Seen {
    std::string event;
    FolderProgress progress;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  a_->client->observer = [&](const std::string& event) {
    if (event.rfind("stream ", 0) != 0 && event.rfind("piece ", 0) != 0) return;
    auto all = a_->stats->GetFolderProgress();
    auto it = all.find(a_->folder.id);
    std::lock_guard lock(mu);
    seen.push_back({event, it == all.end() ? FolderProgress{-1, -1} : it->second});
  };
  a_->SyncWith(*b_);
  a_->client->observer = nullptr;

  ASSERT_FALSE(seen.empty());
  int64_t finished_before = 0;  // the sizes of the downloads started earlier
  int64_t last_done = 0;
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.event);
    EXPECT_EQ(s.progress.bytes_planned, planned);
    EXPECT_GE(s.progress.bytes_done, last_done);
    EXPECT_LE(s.progress.bytes_done, planned);
    last_done = s.progress.bytes_done;
    if (s.event.rfind("stream ", 0) == 0) {
      // One download at a time: the ones before have handed in every byte.
      EXPECT_EQ(s.progress.bytes_done, finished_before);
      finished_before += static_cast<int64_t>(files.at(s.event.substr(7)).size());
    }
  }
  EXPECT_EQ(finished_before, planned) << "every file was streamed";
  EXPECT_TRUE(a_->stats->GetFolderProgress().empty()) << "the figures go when the sync ends";
  EXPECT_EQ(ReadFile(a_->Path("sub/mid.bin")), files.at("sub/mid.bin"));
}

TEST_F(ConvergenceTest, SameSecondConflictKeepsBothVersionsOnBothSides) {
  Start();
  WriteWithTime(a_->Path("notes.txt"), "base", Past(1));
  ASSERT_TRUE(Converge());
  WriteWithTime(a_->Path("notes.txt"), "alpha's edit", Past(20));
  WriteWithTime(b_->Path("notes.txt"), "beta's edit, longer", Past(20));
  ASSERT_TRUE(Converge());

  for (Node* node : {a_.get(), b_.get()}) {
    SCOPED_TRACE(node->name);
    auto files = Snapshot(node->root());
    std::vector<std::string> conflicts;
    for (const auto& [path, content] : files) {
      if (path.rfind("notes.conflict-", 0) == 0) conflicts.push_back(path);
    }
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].substr(conflicts[0].size() - 4), ".txt");
    std::vector<std::string> both = {files["notes.txt"], files[conflicts[0]]};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"alpha's edit", "beta's edit, longer"}));
  }
}

TEST_F(ConvergenceTest, InterruptedDownloadResumesRequestingOnlyMissingBlocks) {
  Start({.passive = false});
  std::string content = Pattern(40 * kBlock, 3);
  WriteWithTime(b_->Path("big.bin"), content, Past(1));
  ASSERT_TRUE(Converge());
  a_->clock_skew_seconds = 100;  // past the cooldown of that first download

  for (int i = 10; i < 30; ++i) content[static_cast<size_t>(i) * kBlock + 7] ^= 0x5a;
  WriteWithTime(b_->Path("big.bin"), content, Past(2));
  b_->Rescan();
  const std::string before = ReadFile(a_->Path("big.bin"));

  a_->client->fail_after_messages = 5;
  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  EXPECT_EQ(a_->client->RequestedBlocks(), 20);
  EXPECT_TRUE(ReadFile(a_->Path("big.bin")) == before) << "the final file is untouched";
  ASSERT_TRUE(fs::exists(a_->Path("big.bin.tmp-lorvane")));
  EXPECT_EQ(a_->stats->FailureCount(a_->folder.id, "big.bin"), 1);

  // The failed attempt put the path into its cooldown; once it has passed, the download resumes
  // from the temporary file.
  a_->client->fail_after_messages = -1;
  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  EXPECT_EQ(a_->client->RequestedBlocks(), 0) << "still in cooldown";
  a_->clock_skew_seconds = 131;
  a_->SyncWith(*b_);
  EXPECT_EQ(a_->client->RequestedBlocks(), 15);
  EXPECT_EQ(a_->client->BlockBytesReceived(), 15 * kBlock);
  EXPECT_TRUE(ReadFile(a_->Path("big.bin")) == content);
  EXPECT_FALSE(fs::exists(a_->Path("big.bin.tmp-lorvane")));
  EXPECT_EQ(a_->stats->FailureCount(a_->folder.id, "big.bin"), 0);
}

TEST_F(ConvergenceTest, FileThatShrankIsCutAndFetchesOnlyItsNewTail) {
  Start({.passive = false});
  const std::string content = Pattern(10 * kBlock, 4);
  WriteWithTime(b_->Path("shrink.bin"), content, Past(1));
  ASSERT_TRUE(Converge());
  a_->clock_skew_seconds = 100;  // past the cooldown of that first download
  // Cut to three and a half blocks, the last half block rewritten: the first three come from
  // the old file, the temporary file is cut to the new length, one block crosses the network.
  std::string shorter = content.substr(0, 3 * kBlock + kBlock / 2);
  shorter[3 * kBlock + 10] ^= 0x33;
  WriteWithTime(b_->Path("shrink.bin"), shorter, Past(2));
  b_->Rescan();
  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  EXPECT_TRUE(ReadFile(a_->Path("shrink.bin")) == shorter);
  EXPECT_EQ(a_->client->RequestedBlocks(), 1) << "only the new, shorter last block";
  EXPECT_EQ(a_->client->BlockBytesReceived(), kBlock / 2);
}

TEST_F(ConvergenceTest, EmptyFilesReachThePeerByDownloadAndByPush) {
  Start({.passive = false});
  WriteWithTime(b_->Path("pulled.txt"), "", Past(1));
  const int64_t pushed_time = Past(2);  // taken once: the clock may cross a second
  WriteWithTime(a_->Path("pushed.txt"), "", pushed_time);
  a_->Rescan();
  b_->Rescan();
  a_->SyncWith(*b_);  // downloads pulled.txt and pushes pushed.txt
  ASSERT_TRUE(fs::exists(a_->Path("pulled.txt")));
  ASSERT_TRUE(fs::exists(b_->Path("pushed.txt")));
  EXPECT_EQ(fs::file_size(b_->Path("pushed.txt")), 0u);
  auto index = b_->db->GetIndex(b_->folder.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("pushed.txt").version_hash, util::Sha256Hex(""));
  EXPECT_EQ(core::ToUnixSeconds(index->at("pushed.txt").modified), pushed_time);
}

TEST_F(ConvergenceTest, HashMismatchLeavesTheFinalFileUntouched) {
  Start({.passive = false});
  WriteWithTime(b_->Path("f.txt"), "version one", Past(1));
  ASSERT_TRUE(Converge());
  // Beta announces a version whose content is not what it serves (its disk changed after it
  // indexed): neither an existing file nor a new one may take the served bytes.
  for (const char* path : {"f.txt", "g.txt"}) {
    ASSERT_TRUE(b_->db
                    ->UpdateFile(b_->folder.id, path, 11, core::FromUnixSeconds(Past(5)),
                                 util::Sha256Hex("version two"), false, 0)
                    .has_value());
  }
  WriteWithTime(b_->Path("f.txt"), "version 2!!", Past(1));
  WriteWithTime(b_->Path("g.txt"), "version 2!!", Past(1));
  a_->SyncWith(*b_);
  EXPECT_EQ(ReadFile(a_->Path("f.txt")), "version one");
  EXPECT_FALSE(fs::exists(a_->Path("g.txt")));
  EXPECT_FALSE(fs::exists(a_->Path("f.txt.tmp-lorvane")));
  EXPECT_FALSE(fs::exists(a_->Path("g.txt.tmp-lorvane")));
  auto last = a_->stats->GetStats().last_error;
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->error.find("integrity check failed"), std::string::npos) << last->error;
  // The history says the two downloads failed, and why.
  a_->stats->FlushHistory();
  for (const char* path : {"f.txt", "g.txt"}) {
    SCOPED_TRACE(path);
    int64_t success = -1;
    std::string message;
    ASSERT_TRUE(a_->db
                    ->QueryRow("SELECT success, COALESCE(error_message, '') FROM sync_history "
                               "WHERE relative_path = ? AND action = 'download' "
                               "ORDER BY id DESC LIMIT 1",
                               {std::string(path)},
                               [&](const state::Row& row) {
                                 success = row.Int(0);
                                 message = row.Text(1);
                                 return OkStatus();
                               })
                    .has_value());
    EXPECT_EQ(success, 0);
    EXPECT_NE(message.find("integrity check failed"), std::string::npos) << message;
  }
}

TEST_F(ConvergenceTest, PathsOutsideTheFolderInARemoteIndexAreIgnored) {
  Start({.passive = false});
  WriteWithTime(b_->Path("ok.txt"), "fine", Past(1));
  b_->Rescan();
  const fs::path victim = dir_.path() / "victim.txt";
  WriteWithTime(victim, "keep me", Past(1));
  const std::string victim_rel = "../" + victim.filename().string();
  core::FileMetadata evil;
  evil.modified = core::FromUnixSeconds(Past(50));
  evil.size = 4;
  evil.version_hash = util::Sha256Hex("fine");  // a local copy source would be at hand
  for (const char* path :
       {"../outside.txt", "sub/../../escape.txt", "/abs.txt", "C:evil.txt", "..\\win.txt", ""}) {
    evil.relative_path = path;
    a_->client->extra_remote_entries.push_back(evil);
  }
  core::FileMetadata tombstone = evil;
  tombstone.relative_path = victim_rel;
  tombstone.is_deleted = true;
  a_->client->extra_remote_entries.push_back(tombstone);
  a_->SyncWith(*b_);
  a_->Rescan();
  a_->SyncWith(*b_);
  EXPECT_EQ(ReadFile(a_->Path("ok.txt")), "fine");
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  for (const auto& call : a_->client->Calls()) {
    EXPECT_EQ(call.find(".."), std::string::npos) << call;
  }
}

TEST_F(ConvergenceTest, FailingPathBacksOffPerTheCooldownTable) {
  Start({.passive = false});
  WriteWithTime(b_->Path("bad.txt"), "what beta serves", Past(1));
  b_->Rescan();
  ASSERT_TRUE(b_->db
                  ->UpdateFile(b_->folder.id, "bad.txt", 16, core::FromUnixSeconds(Past(1)),
                               util::Sha256Hex("what beta announces"), false, 0)
                  .has_value());
  const auto attempts = [&] {
    int n = 0;
    for (const auto& call : a_->client->Calls()) n += call.rfind("stream bad.txt", 0) == 0;
    return n;
  };
  // Each row: seconds since the start at which to sync, and whether a download is attempted.
  // Failures 1, 2, 3 give cooldowns of 30, 60 and 120 s after each attempt.
  const struct {
    int64_t at;
    bool attempt;
  } steps[] = {{0, true},   {25, false},  {35, true}, {85, false},
               {100, true}, {210, false}, {225, true}};
  int want = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    a_->clock_skew_seconds = step.at;
    a_->SyncWith(*b_);
    want += step.attempt;
    EXPECT_EQ(attempts(), want);
  }
  EXPECT_EQ(a_->stats->FailureCount(a_->folder.id, "bad.txt"), 4);
  EXPECT_FALSE(fs::exists(a_->Path("bad.txt")));
}

// With a peer that pulls by itself, each change crosses the wire once: the peer fetches the new
// file and only the changed block of the changed one, nothing is pushed, and the next exchange
// finds nothing left to do.
TEST_F(ConvergenceTest, PeerThatPullsFetchesEachChangeOnceAndNothingIsPushed) {
  Start({.peer_pulls = true});
  const std::string big = Pattern(8 * kBlock, 3);
  WriteWithTime(b_->Path("big.bin"), big, Past(1));
  std::string changed = big;
  changed.replace(3 * kBlock + 10, 50, std::string(50, 'X'));
  WriteWithTime(a_->Path("big.bin"), changed, Past(3));
  WriteWithTime(a_->Path("new.txt"), "new on alpha", Past(2));
  a_->Rescan();
  b_->Rescan();
  a_->SyncWith(*b_);
  EXPECT_EQ(ReadFile(b_->Path("new.txt")), "new on alpha");
  EXPECT_TRUE(ReadFile(b_->Path("big.bin")) == changed);
  EXPECT_EQ(b_->client->RequestedBlocks(), 1);
  for (const auto& call : a_->client->Calls()) EXPECT_EQ(call, "exchange");

  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  EXPECT_EQ(a_->client->Calls(), std::vector<std::string>{"exchange"});
}

// The cooldown after a download holds back that version only: an edit made on the peer right
// after it is fetched by the next exchange, not half a minute later.
TEST_F(ConvergenceTest, AnEditRightAfterADownloadIsFetchedByTheNextExchange) {
  Start({.peer_pulls = true});
  WriteWithTime(a_->Path("notes.txt"), "first version", Past(1));
  a_->Rescan();
  b_->Rescan();
  a_->SyncWith(*b_);
  ASSERT_EQ(ReadFile(b_->Path("notes.txt")), "first version");
  ASSERT_TRUE(b_->stats->IsPathInCooldown(b_->folder.id, "notes.txt"));

  WriteWithTime(a_->Path("notes.txt"), "second version", Past(2));
  a_->Rescan();
  a_->SyncWith(*b_);
  EXPECT_EQ(ReadFile(b_->Path("notes.txt")), "second version");
  // Each version crossed once, by the peer's pull.
  for (const auto& call : a_->client->Calls()) EXPECT_EQ(call, "exchange");

  // Serving a version holds back only that one too: beta edits what it just fetched from
  // alpha, and alpha fetches the edit at once.
  ASSERT_TRUE(a_->stats->IsPathInCooldown(a_->folder.id, "notes.txt"));
  WriteWithTime(b_->Path("notes.txt"), "third version", Past(3));
  b_->Rescan();
  b_->client->ClearCalls();
  b_->SyncWith(*a_);
  EXPECT_EQ(ReadFile(a_->Path("notes.txt")), "third version");
  for (const auto& call : b_->client->Calls()) EXPECT_EQ(call, "exchange");
}

// A file left for the peer's pull is pushed by a later exchange when the pull does not come.
TEST_F(ConvergenceTest, FileLeftForAPullThatNeverComesIsPushedByTheNextExchange) {
  Start({.passive = false, .peer_pulls = true, .pull_grace = std::chrono::milliseconds(0)});
  WriteWithTime(a_->Path("new.txt"), "new on alpha", Past(1));
  a_->Rescan();
  b_->Rescan();
  a_->SyncWith(*b_);
  EXPECT_FALSE(fs::exists(b_->Path("new.txt")));
  a_->SyncWith(*b_);
  EXPECT_EQ(ReadFile(b_->Path("new.txt")), "new on alpha");
  // The push counts as held by the peer: the exchange after it plans nothing more.
  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  EXPECT_EQ(a_->client->Calls(), std::vector<std::string>{"exchange"});
}

// A peer that fetched from this node and has sent no index since may still be completing its
// download from the blocks it holds, with nothing to ask for: the file is left to it past the
// grace. Its next index shows that download ended; what it still lacks is then pushed.
TEST_F(ConvergenceTest, PeerStillDownloadingIsLeftToItsPullUntilItsNextIndex) {
  Start({.passive = false, .peer_pulls = true, .pull_grace = std::chrono::milliseconds(0)});
  WriteWithTime(a_->Path("new.txt"), "new on alpha", Past(1));
  a_->Rescan();
  b_->Rescan();
  a_->SyncWith(*b_);
  const state::LiveEntry entry = a_->db->GetLiveEntry(a_->folder.id, "new.txt").value();
  ASSERT_TRUE(
      b_->client
          ->GetBlockList(b_->folder.id, "new.txt", entry.version_hash, std::chrono::seconds(10))
          .has_value());

  a_->client->ClearCalls();
  a_->SyncWith(*b_);
  EXPECT_FALSE(fs::exists(b_->Path("new.txt")));
  EXPECT_EQ(a_->client->Calls(), std::vector<std::string>{"exchange"});

  ASSERT_TRUE(b_->engine
                  ->exchangeMetadata(b_->folder.id, a_->folder.id,
                                     b_->db->GetIndexSnapshot(b_->folder.id).value())
                  .has_value());
  a_->SyncWith(*b_);
  EXPECT_EQ(ReadFile(b_->Path("new.txt")), "new on alpha");
}

// A download of a path waits while a push of it is being received, and fetches nothing when
// that push brought the wanted version (also when the push ended before the download began).
TEST_F(ConvergenceTest, DownloadWaitsForAPushOfThePathAndFetchesNothingItBrought) {
  Start({.passive = false});
  WriteWithTime(a_->Path("same.txt"), "one version", Past(1));
  a_->Rescan();
  const std::string target = util::ConfinedPath(b_->root(), "same.txt").value().string();
  auto pushing = b_->claims->TryClaim(target);
  ASSERT_TRUE(pushing.held());
  std::thread sync([&] { b_->SyncWith(*a_); });
  // Beta read its index before the exchange, so it plans the download; the push lands while the
  // download waits for the path.
  EXPECT_TRUE(WaitUntil([&] { return !b_->client->Calls().empty(); }));
  WriteWithTime(b_->Path("same.txt"), "one version", Past(1));
  b_->Rescan();
  pushing = util::PathClaims::Claim();
  sync.join();
  EXPECT_EQ(ReadFile(b_->Path("same.txt")), "one version");
  for (const auto& call : b_->client->Calls()) EXPECT_EQ(call, "exchange");
}

// An index of the peer that waited while a newer one arrived is dropped unplanned; an index
// taken before this node's push is planned with what the push delivered.
TEST_F(ConvergenceTest, StaleIndexesOfThePeerAreNotActedOn) {
  Start({.passive = false});
  WriteWithTime(a_->Path("a.txt"), "from alpha", Past(1));
  a_->Rescan();
  b_->Rescan();
  const Index alpha = **a_->db->GetIndexSnapshot(a_->folder.id);
  const Index beta_before = **b_->db->GetIndexSnapshot(b_->folder.id);
  const uint64_t older = b_->engine->IndexArrived(b_->folder.id);
  b_->engine->IndexArrived(b_->folder.id);
  ASSERT_TRUE(b_->engine->ProcessRemoteIndex(alpha, b_->folder, older).has_value());
  EXPECT_FALSE(fs::exists(b_->Path("a.txt")));
  EXPECT_TRUE(b_->client->Calls().empty());

  a_->SyncWith(*b_);  // alpha pushes a.txt
  EXPECT_EQ(ReadFile(b_->Path("a.txt")), "from alpha");
  a_->client->ClearCalls();
  ASSERT_TRUE(a_->engine->ProcessRemoteIndex(beta_before, a_->folder).has_value());
  EXPECT_TRUE(a_->client->Calls().empty());
}

}  // namespace
}  // namespace lorvane::sync::testing
