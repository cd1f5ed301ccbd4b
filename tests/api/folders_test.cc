/*
 * Drives the folder API of a live node and checks each step in the answers, the database, the file
 * system and the sync manager's record of calls. Tests put rows straight into the tables where
 * only the reading side matters, and go through the API where the effect of a request is the
 * point. Adding or accepting a folder starts work in the background, so index counts,
 * notifications and sync triggers are waited for instead of read once. Whole bodies are compared
 * as text, which fixes key order, trailing newlines and the choice between [] and null.
 */
#include "api/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api_testing.h"

namespace lorvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lorvane::testing::WaitUntil;
using lorvane::testing::WriteFile;
using testing::ApiNode;
using testing::json;
using testing::Reply;
using testing::WsClient;

constexpr char kPeerA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kPeerB[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kRemoteFolder[] = "cccccccc-0000-4000-8000-000000000003";

class FoldersApiTest : public ::testing::Test {
 protected:
  void SetUp() override { node_.Login(); }

  // Checks the folder records of GET /api/folders/list and of the state document (two folders):
  // the record of `id` holds the keys of `want` with their values, the other none of them.
  void ExpectKeysOnlyOn(const std::string& id, const json& want) {
    Reply list = node_.Call("GET", "/api/folders/list");
    ASSERT_EQ(list.status, 200);
    Reply state = node_.Call("GET", "/api/state");
    ASSERT_EQ(state.status, 200);
    // The list and the state document must describe folders alike, so one loop checks both.
    for (const auto& folders : {list.Json(), state.Json()["folders"]}) {
      // With exactly two folders, the one that is not id serves as the counterexample; another
      // number would weaken the check.
      ASSERT_EQ(folders.size(), 2u);
      for (const auto& f : folders) {
        SCOPED_TRACE(f.dump());
        for (const auto& [key, value] : want.items()) {
          if (f["id"] == id) {
            // value() falls back to null for a missing key, so an absent key fails the comparison
            // with a message instead of throwing.
            EXPECT_EQ(f.value(key, json()), value) << key;
          } else {
            EXPECT_FALSE(f.contains(key)) << key;
          }
        }
      }
    }
  }

  // Counts index rows not marked deleted. Callers poll it through WaitUntil where a scan or the
  // watcher fills the index in its own time.
  int64_t IndexedLive(const std::string& folder_id) {
    return node_.Count("SELECT COUNT(*) FROM file_index WHERE folder_id = ? AND is_deleted = 0",
                       {folder_id});
  }
  // Stores a row without a file behind it, for tests that are about counting or deleting rows and
  // need no scan.
  void AddIndexRow(const std::string& folder, const std::string& path, int64_t size, bool deleted) {
    ASSERT_TRUE(node_.db().Exec(
        "INSERT INTO file_index (folder_id, relative_path, modified_unix, size, version_hash, "
        "is_deleted) VALUES (?, ?, 0, ?, 'h', ?)",
        {folder, path, size, int64_t{deleted ? 1 : 0}}));
  }
  // Each offer gets the peer name 'Peer', 3 files and 300 bytes; the pending list test expects
  // these very values.
  void AddPending(const std::string& remote_id, const std::string& peer, const std::string& label) {
    ASSERT_TRUE(node_.db().Exec(
        "INSERT INTO pending_shares (remote_folder_id, peer_id, peer_name, folder_label, "
        "file_count, total_size, discovered_at) VALUES (?, ?, 'Peer', ?, 3, 300, 0)",
        {remote_id, peer, label}));
  }

  ApiNode node_;
};

TEST(PathHelpersTest, CleanAndBase) {
  // The cleaning works on the text alone. In "a/../../b" the first ".." cancels a and the second
  // has nothing left to cancel, so the result is "../b". In "/../a" it is dropped, since nothing
  // lies above the root. An empty path becomes ".".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {"/", "/"},
      {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../../b", "../b"},
      {"./", "."},        {"/a/b/..", "/a"},
  };
  for (auto [in, want] : clean) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
  // A trailing slash does not make the name empty: "/home/u/Photos/" still gives Photos. Accepting
  // a folder without a label relies on such a name.
  const std::pair<const char*, const char*> base[] = {
      {"/home/u/Photos", "Photos"},
      {"/home/u/Photos/", "Photos"},
      {"Photos", "Photos"},
      {"/", "/"},
      {"", "."},
  };
  for (auto [in, want] : base) {
    SCOPED_TRACE(in);
    EXPECT_EQ(BaseName(in), want);
  }
}

TEST_F(FoldersApiTest, AddFolderStoresItWatchesAndScansIt) {
  fs::path root = node_.dir() / "docs";
  // This file exists before the folder is added, so no change event will announce it; only the
  // first scan can bring it into the index.
  WriteFile(root / "before.txt", "already here");
  Reply r =
      node_.Call("POST", "/api/folders", R"({"label":"Docs","path":")" + root.string() + R"("})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // This answer has no newline at its end, unlike the others from the folder routes, and clients
  // comparing text would notice a change.
  EXPECT_FALSE(r.body.ends_with("\n"));
  std::string id = r.Json()["id"].get<std::string>();
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","status":"ok"})");
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(node_.QueryText("SELECT local_path FROM folders WHERE id = ?", {id}), root.string());

  EXPECT_TRUE(WaitUntil([&] { return IndexedLive(id) == 1; }));
  // Written only after the first file is indexed, so that picking it up rests on the folder being
  // watched after its first scan.
  WriteFile(root / "after.txt", "written later");
  EXPECT_TRUE(WaitUntil([&] { return IndexedLive(id) == 2; }));
}

TEST_F(FoldersApiTest, AddFolderErrors) {
  // Occupies the path that a later row asks for again. A local path can belong to one folder only,
  // and the clash comes back as a 500 from the store.
  node_.InsertFolder("f1", "One", "/taken/path");
  struct Case {
    std::string body;
    int status;
    const char* text;
  };
  // The length rows go just past the limits: a label of 257 bytes against 256, a path of 4097
  // against 4095, and a middle part of 256 against 255. The long part sits between two short ones,
  // so checking only the last part would not be enough. Errors from this route have a space after
  // the colon, which the other folder routes do not.
  const Case cases[] = {
      {"", 400, R"({"error": "Invalid request body"})"},
      {R"({"label":1,"path":"/x"})", 400, R"({"error": "Invalid request body"})"},
      {R"({"label":"A"})", 400, R"({"error": "Label and path are required"})"},
      {R"({"path":"/x"})", 400, R"({"error": "Label and path are required"})"},
      {R"({"label":"A","path":"/taken/path"})", 500, R"({"error": "Failed to add folder"})"},
      {R"({"label":")" + std::string(257, 'l') + R"(","path":"/x"})", 400,
       R"({"error": "Label is longer than 256 bytes"})"},
      {R"({"label":"A","path":"/)" + std::string(4096, 'p') + R"("})", 400,
       R"({"error": "Path is longer than 4095 bytes"})"},
      {R"({"label":"A","path":"/a/)" + std::string(256, 'p') + R"(/b"})", 400,
       R"({"error": "Path has a part longer than 255 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = node_.Call("POST", "/api/folders", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, std::string(c.text) + "\n");
  }
  // Only the folder stored at the start is left, so no refused request added a row.
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folders"), 1);
}

TEST_F(FoldersApiTest, ListFoldersWithCountsAndShares) {
  Reply empty = node_.Call("GET", "/api/folders/list");
  EXPECT_EQ(empty.status, 200);
  // Without folders the answer is an empty array, not null, so a client can loop over it directly.
  EXPECT_EQ(empty.body, "[]\n");

  node_.InsertDevice(kPeerA, "Phone");
  node_.InsertFolder("f1", "One", "/one");
  AddIndexRow("f1", "a.txt", 10, false);
  AddIndexRow("f1", "b.txt", 5, false);
  // A deleted row stays in the table but must count for nothing: the folder shows 2 files and 10 +
  // 5 = 15 bytes, not 3 and 115.
  AddIndexRow("f1", "gone.txt", 100, true);
  ASSERT_TRUE(state::FolderStore(node_.db()).Share("f1", kPeerA, 1));
  Reply r = node_.Call("GET", "/api/folders/list");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(R"([{"id":"f1","label":"One","localPath":"/one","fileCount":2,)") +
                        R"("totalSize":15,"sharedWith":{")" + kPeerA + R"(":true}}])" + "\n");
}

TEST_F(FoldersApiTest, FoldersThatContainTheConfigurationDirectorySaySo) {
  // The node's configuration directory is the node's temporary directory; a folder at its parent
  // contains it, another folder does not.
  const fs::path home = node_.dir().parent_path();
  node_.InsertFolder("home", "Home", home.string());
  node_.InsertFolder("other", "Other", (node_.dir() / "other").string());
  // configDirPath is given relative to the folder. The folder is the parent of the configuration
  // directory, so only the last name remains.
  const std::string where = node_.dir().filename().string();
  ExpectKeysOnlyOn("home", {{"containsConfigDir", true}, {"configDirPath", where}});
}

TEST_F(FoldersApiTest, FoldersBeingDownloadedCarryTheirBytesPlannedAndDone) {
  node_.InsertFolder("busy", "Busy", (node_.dir() / "busy").string());
  node_.InsertFolder("idle", "Idle", (node_.dir() / "idle").string());
  sync::StatsTracker& stats = node_.stats();
  // The plan fixes the total at 1000 + 500 = 1500 bytes before a transfer starts. Only a.bin then
  // reports progress, so the folder has 300 bytes done while b.bin still counts towards the plan.
  stats.BeginFolderDownloads("busy", {{"a.bin", 1000}, {"b.bin", 500}});
  stats.RegisterTransfer("t-a", sync::TransferType::kDownload, "a.bin", "busy", "Busy", "p", "n",
                         1000);
  stats.UpdateTransfer("t-a", 300);
  ExpectKeysOnlyOn("busy", {{"bytesPlanned", 1500}, {"bytesDone", 300}});
  // When the sync ends the keys go.
  stats.EndFolderDownloads("busy");
  // The keys must be absent rather than zero, since their presence is what marks a folder as
  // downloading.
  for (const auto& f : node_.Call("GET", "/api/folders/list").Json()) {
    EXPECT_FALSE(f.contains("bytesPlanned")) << f.dump();
  }
}

TEST_F(FoldersApiTest, BrowseListsVisibleDirectoriesSorted) {
  fs::path root = node_.dir() / "browse";
  // b is created before a, so the order in the answer has to come from sorting. The hidden
  // directory, the plain file and the link to a directory must all be left out.
  fs::create_directories(root / "b");
  fs::create_directories(root / "a");
  fs::create_directories(root / ".hidden");
  WriteFile(root / "file.txt", "x");
  fs::create_directory_symlink(root / "a", root / "link");

  // The path is sent as "a/.././" and comes back cleaned, so the client can show it and build the
  // next request from it.
  Reply r = node_.Call("POST", "/api/folders/browse",
                       R"({"path":")" + (root / "a" / ".." / ".").string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["path"], root.string());
  EXPECT_EQ(r.Json()["folders"], testing::json::array({"a", "b"}));

  // A directory without subdirectories gives an empty array, while one that cannot be read is an
  // error.
  fs::create_directories(root / "empty");
  EXPECT_EQ(
      node_
          .Call("POST", "/api/folders/browse", R"({"path":")" + (root / "empty").string() + R"("})")
          .Json()["folders"],
      testing::json::array());

  Reply missing = node_.Call("POST", "/api/folders/browse", R"({"path":"/no/such/dir"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"Cannot read directory\"}\n");
}

TEST_F(FoldersApiTest, BrowseWithoutPathListsHome) {
  const char* old_home = std::getenv("HOME");
  // The value is copied because setenv may invalidate the pointer that getenv returned. Afterwards
  // old_home serves only to tell whether HOME was set.
  std::string saved = old_home != nullptr ? old_home : "";
  fs::path home = node_.dir() / "home";
  fs::create_directories(home / "Music");
  ::setenv("HOME", home.c_str(), 1);
  // Browsing is lenient: a body that is not JSON counts as one without a path and lists the home
  // directory, where other folder routes answer 400.
  for (const char* body : {"", "{}", "garbage"}) {
    SCOPED_TRACE(body);
    Reply r = node_.Call("POST", "/api/folders/browse", body);
    // EXPECT rather than ASSERT in this loop, so that a failed check does not leave the test
    // before HOME is put back for the tests that follow.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["path"], home.string());
    EXPECT_EQ(r.Json()["folders"], testing::json::array({"Music"}));
  }
  // A variable that was unset is unset again, since an empty HOME is not the same as none.
  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(FoldersApiTest, RenameFolder) {
  node_.InsertFolder("f1", "One", "/one");
  Reply ok = node_.Call("PATCH", "/api/folders/f1", R"({"label":"Renamed"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"updated\"}\n");
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = 'f1'"), "Renamed");
  // Renaming an id that does not exist changes no row and still answers as a success, so the
  // client cannot learn from this whether the folder existed.
  EXPECT_EQ(node_.Call("PATCH", "/api/folders/nope", R"({"label":"x"})").body,
            "{\"status\":\"updated\"}\n");
  EXPECT_EQ(node_.Call("PATCH", "/api/folders/f1", "{").body,
            "{\"error\":\"Invalid request body\"}\n");
  Reply empty = node_.Call("PATCH", "/api/folders/f1", R"({"label":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"Label is required\"}\n");
  Reply long_label =
      node_.Call("PATCH", "/api/folders/f1", R"({"label":")" + std::string(257, 'l') + R"("})");
  EXPECT_EQ(long_label.status, 400);
  EXPECT_EQ(long_label.body, "{\"error\":\"Label is longer than 256 bytes\"}\n");
  // The three refused requests must leave the name from the first one in place.
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = 'f1'"), "Renamed");
}

TEST_F(FoldersApiTest, DeleteForgetsTheFolderAndLeavesFiles) {
  fs::path root = node_.dir() / "keep";
  WriteFile(root / "file.txt", "stays");
  node_.InsertDevice(kPeerA, "Phone");
  node_.InsertFolder("f1", "One", root.string());
  // The second folder is a control: its index row has to survive, which shows that the delete is
  // limited to one folder id.
  node_.InsertFolder("f2", "Two", "/two");
  AddIndexRow("f1", "file.txt", 5, false);
  AddIndexRow("f2", "other.txt", 5, false);
  ASSERT_TRUE(state::FolderStore(node_.db()).Share("f1", kPeerA, 1));
  // The folder gets a share as well as a link, as both tables refer to it and must be emptied of
  // it.
  ASSERT_TRUE(node_.db().Exec(
      "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) VALUES ('f1', 'r', ?)",
      {std::string(kPeerA)}));

  Reply r = node_.Call("DELETE", "/api/folders/f1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folders WHERE id = 'f1'"), 0);
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM file_index WHERE folder_id = 'f1'"), 0);
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_shares"), 0);
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_links"), 0);
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM file_index WHERE folder_id = 'f2'"), 1);
  // Deleting a folder forgets what the node knows about it; the user's files on disk are not
  // touched.
  EXPECT_EQ(lorvane::testing::ReadFile(root / "file.txt"), "stays");
  EXPECT_EQ(node_.Call("DELETE", "/api/folders/nope").body, "{\"status\":\"deleted\"}\n");
}

TEST_F(FoldersApiTest, LiteralSegmentsNeverReachTheIdRoutes) {
  // Folders whose ids look like the literal routes.
  node_.InsertFolder("list", "L", "/l");
  node_.InsertFolder("pending", "P", "/p");
  // list, pending and links are routes of their own, so DELETE and PATCH on them answer 405
  // instead of treating the word as a folder id.
  for (const char* target : {"/api/folders/list", "/api/folders/pending", "/api/folders/links"}) {
    SCOPED_TRACE(target);
    Reply del = node_.Call("DELETE", target);
    EXPECT_EQ(del.status, 405);
    Reply patch = node_.Call("PATCH", target, R"({"label":"x"})");
    EXPECT_EQ(patch.status, 405);
  }
  // Both folders are still there, so the 405 was given before anything was deleted.
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folders"), 2);
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = 'list'"), "L");
  EXPECT_TRUE(node_.Call("GET", "/api/folders/pending").Json().is_array());
}

TEST_F(FoldersApiTest, ShareRecordsNotifiesAndRefreshes) {
  node_.InsertDevice(kPeerA, "Phone");
  node_.InsertFolder("f1", "One", "/one");
  WsClient dashboard(node_.port(), "/ws?token=" + node_.Login());
  // The share must not be sent before the server has registered the socket; otherwise the state
  // message could go out with nobody listening.
  ASSERT_TRUE(WaitUntil([&] { return node_.server().ClientCount() == 1; }));

  // kPeerB is not paired: its row cannot be stored, and the answer is the same.
  Reply r = node_.Call("POST", "/api/folders/f1/share",
                       std::string(R"({"peerIds":[")") + kPeerA + R"(",")" + kPeerB + R"("]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"shared\"}\n");
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_shares WHERE folder_id = 'f1' AND peer_id = ? "
                        "AND permission = 'sync'",
                        {std::string(kPeerA)}),
            1);
  EXPECT_EQ(
      node_.Count("SELECT COUNT(*) FROM folder_shares WHERE peer_id = ?", {std::string(kPeerB)}),
      0);
  // Notifications are made apart from the answer and in no promised order, hence the wait and the
  // sort. The peer whose row could not be stored is notified too.
  ASSERT_TRUE(WaitUntil([&] { return node_.manager().Notifications().size() == 2; }));
  auto notes = node_.manager().Notifications();
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes[0], std::make_pair(std::string(kPeerA), std::string("f1")));
  EXPECT_EQ(notes[1], std::make_pair(std::string(kPeerB), std::string("f1")));
  // The dashboard receives the state over its socket without asking for it.
  auto state = dashboard.WaitFor("state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["payload"]["folders"][0]["id"], "f1");

  // Sharing again refreshes shared_at without a second row.
  ASSERT_EQ(node_
                .Call("POST", "/api/folders/f1/share",
                      std::string(R"({"peerIds":[")") + kPeerA + R"("]})")
                .status,
            200);
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_shares"), 1);
}

TEST_F(FoldersApiTest, ShareErrors) {
  struct Case {
    const char* target;
    const char* body;
    const char* text;
  };
  // The double slash in the first target makes the folder id empty. A missing peerIds is treated
  // as an empty list, but a string, or a list with a number in it, is a malformed body.
  const Case cases[] = {
      {"/api/folders//share", R"({"peerIds":["p"]})", R"({"error":"Folder ID required"})"},
      {"/api/folders/f1/share", "", R"({"error":"Invalid request body"})"},
      {"/api/folders/f1/share", R"({"peerIds":"p"})", R"({"error":"Invalid request body"})"},
      {"/api/folders/f1/share", R"({"peerIds":[1]})", R"({"error":"Invalid request body"})"},
      {"/api/folders/f1/share", R"({"peerIds":[]})",
       R"({"error":"At least one peer ID required"})"},
      {"/api/folders/f1/share", "{}", R"({"error":"At least one peer ID required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    Reply r = node_.Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(c.text) + "\n");
  }
  // Checking comes before notifying, so a refused request leaves no trace with the peers.
  EXPECT_TRUE(node_.manager().Notifications().empty());
}

TEST_F(FoldersApiTest, UnshareAndListShares) {
  node_.InsertDevice(kPeerA, "Phone");
  node_.InsertDevice(kPeerB, "Tablet");
  node_.InsertFolder("f1", "One", "/one");
  Reply none = node_.Call("GET", "/api/folders/f1/shares");
  EXPECT_EQ(none.status, 200);
  // This route answers null for a folder without peers, unlike the lists of folders, links and
  // offers, which give [].
  EXPECT_EQ(none.body, "null\n");

  ASSERT_TRUE(state::FolderStore(node_.db()).Share("f1", kPeerA, 1));
  // kPeerA now has both a share and a link, and kPeerB only a link. The answer joins the two
  // sources and names kPeerA once; it is sorted below because the order is not fixed.
  ASSERT_TRUE(
      node_.db().Exec("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) "
                      "VALUES ('f1', 'r', ?), "
                      "('f1', 'r2', ?)",
                      {std::string(kPeerA), std::string(kPeerB)}));
  auto peers = node_.Call("GET", "/api/folders/f1/shares").Json();
  ASSERT_TRUE(peers.is_array());
  std::vector<std::string> got = peers.get<std::vector<std::string>>();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{kPeerA, kPeerB}));

  Reply gone = node_.Call("DELETE", std::string("/api/folders/f1/share/") + kPeerA);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_shares"), 0);
  // The trailing slash leaves the peer id empty, which has to be refused rather than taken as a
  // request to unshare from everyone.
  Reply no_peer = node_.Call("DELETE", "/api/folders/f1/share/");
  EXPECT_EQ(no_peer.status, 400);
  EXPECT_EQ(no_peer.body, "peerId is required\n");
}

TEST_F(FoldersApiTest, PendingOffersLeaveOutThoseTakenUp) {
  EXPECT_EQ(node_.Call("GET", "/api/folders/pending").body, "[]\n");
  node_.InsertFolder("local-1", "Mine", "/mine");
  // Four offers cover the cases: one untouched, one linked to an existing folder, one whose link
  // points to a missing folder, and one with the id of a local folder. The stale link can be
  // stored only while foreign keys are off, so they are switched off for that insert and on again
  // right after.
  AddPending("offer-open", kPeerA, "Open");
  AddPending("offer-linked", kPeerA, "Linked");
  AddPending("offer-stale-link", kPeerA, "Stale");
  AddPending("local-1", kPeerA, "Same id");
  ASSERT_TRUE(node_.db().Exec(
      "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id) VALUES "
      "('local-1', 'offer-linked', ?)",
      {std::string(kPeerA)}));
  // A link whose local folder is gone does not hide the offer.
  ASSERT_TRUE(
      node_.db().Exec("PRAGMA foreign_keys = OFF; INSERT INTO folder_links "
                      "(local_folder_id, remote_folder_id, peer_id) VALUES "
                      "('missing', 'offer-stale-link', '" +
                      std::string(kPeerA) + "'); PRAGMA foreign_keys = ON;"));
  Reply r = node_.Call("GET", "/api/folders/pending");
  ASSERT_EQ(r.status, 200);
  auto list = r.Json();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["remoteFolderId"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  // offer-linked is hidden by its link to local-1, and the offer named local-1 because a folder
  // with that id already exists.
  EXPECT_EQ(ids, (std::vector<std::string>{"offer-open", "offer-stale-link"}));
  for (const auto& s : list) {
    if (s["remoteFolderId"] != "offer-open") continue;
    EXPECT_EQ(s.dump(), std::string(R"({"remoteFolderId":"offer-open","peerId":")") + kPeerA +
                            R"(","peerName":"Peer","folderLabel":"Open","fileCount":3,)"
                            R"("totalSize":300})");
  }
}

TEST_F(FoldersApiTest, AcceptCreatesTheFolderLinksItAndStartsWatchingAndSyncing) {
  node_.InsertDevice(kPeerA, "Phone");
  AddPending(kRemoteFolder, kPeerA, "Photos");
  // None of the parents exist yet, so accepting has to create the whole chain and not just the
  // last directory.
  fs::path target = node_.dir() / "accepted" / "nested" / "Photos";
  Reply r = node_.Call("POST", "/api/folders/accept",
                       std::string(R"({"remoteFolderId":")") + kRemoteFolder + R"(","peerId":")" +
                           kPeerA + R"(","localPath":")" + target.string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, std::string(R"({"id":")") + kRemoteFolder + R"(","status":"accepted"})" + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The expected mode is 0755 less the process umask: 0755 with a umask of 022, 0700 with 077.
  // There is no portable call that only reads the umask, so the lambda sets it to 0 and puts the
  // old value back at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // The request carries no label, so the name comes from the pending offer.
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = ?", {std::string(kRemoteFolder)}),
            "Photos");
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_shares WHERE folder_id = ? AND peer_id = ?",
                        {std::string(kRemoteFolder), std::string(kPeerA)}),
            1);
  // The new folder takes the remote id as its own, so both ids in the link are equal. The peer
  // name is the paired device's Phone and not the 'Peer' stored with the offer.
  EXPECT_EQ(node_.QueryText(
                "SELECT peer_name FROM folder_links WHERE local_folder_id = ? AND "
                "remote_folder_id = ? AND peer_id = ?",
                {std::string(kRemoteFolder), std::string(kRemoteFolder), std::string(kPeerA)}),
            "Phone");
  // Accepting uses up the offer, so it is not shown again.
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM pending_shares"), 0);
  // The sync is started after the answer may already have been sent, so the trigger is waited for.
  EXPECT_TRUE(WaitUntil([&] { return node_.manager().Triggers().size() == 1; }));
  EXPECT_EQ(node_.manager().Triggers()[0], kRemoteFolder);

  // The accepted folder is watched: a file saved in it reaches the index without a restart.
  // Whether it lands before the watch (then the scan finds it) or after (then the watcher
  // does), it is indexed.
  WriteFile(target / "new.jpg", "pixels");
  ASSERT_TRUE(WaitUntil([&] { return IndexedLive(kRemoteFolder) == 1; }));
  // The first file is in the index by now, so this one depends on the watch continuing.
  WriteFile(target / "second.jpg", "more pixels");
  EXPECT_TRUE(WaitUntil([&] { return IndexedLive(kRemoteFolder) == 2; }));
  // And it now shows as linked with the device in the state document.
  auto folders = node_.server().GetFoldersWithShares();
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  // The link alone makes the peer show up in shared_with; the dashboard draws on the same records.
  EXPECT_TRUE(folders->front().shared_with.count(kPeerA));
}

TEST_F(FoldersApiTest, AcceptScansWhatIsAlreadyInThePath) {
  fs::path target = node_.dir() / "existing";
  WriteFile(target / "a.txt", "a");
  // A file one level down shows that the scan goes into subdirectories.
  WriteFile(target / "sub" / "b.txt", "b");
  Reply r = node_.Call("POST", "/api/folders/accept",
                       std::string(R"({"remoteFolderId":"r1","peerId":")") + kPeerA +
                           R"(","localPath":")" + target.string() + R"(","label":"Mine"})");
  ASSERT_EQ(r.status, 200);
  // A lower bound, because only the two files matter here, whatever else the scan may record.
  EXPECT_TRUE(WaitUntil([&] { return IndexedLive("r1") >= 2; }));
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = 'r1'"), "Mine");
}

TEST_F(FoldersApiTest, AcceptVariants) {
  // No remote id: a fresh id, and other offers stay.
  AddPending("offer", kPeerA, "Offer");
  Reply fresh = node_.Call("POST", "/api/folders/accept",
                           std::string(R"({"peerId":")") + kPeerA + R"(","localPath":")" +
                               (node_.dir() / "fresh").string() + R"("})");
  ASSERT_EQ(fresh.status, 200);
  std::string id = fresh.Json()["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // Without a label in the request or a matching offer, the last part of the path becomes the
  // label.
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = ?", {id}), "fresh");
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM pending_shares"), 1);

  // An existing id moves to the new path and keeps its label.
  node_.InsertFolder("known", "Keep Label", "/old/path");
  Reply moved = node_.Call("POST", "/api/folders/accept",
                           std::string(R"({"remoteFolderId":"known","peerId":")") + kPeerA +
                               R"(","localPath":")" + (node_.dir() / "new").string() +
                               R"(","label":"Other"})");
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.Json()["id"], "known");
  EXPECT_EQ(node_.QueryText("SELECT local_path FROM folders WHERE id = 'known'"),
            (node_.dir() / "new").string());
  // The label sent with the request is ignored for a folder that already exists; only its path
  // changes.
  EXPECT_EQ(node_.QueryText("SELECT label FROM folders WHERE id = 'known'"), "Keep Label");
}

TEST_F(FoldersApiTest, AcceptErrors) {
  const std::string accepted = (node_.dir() / "accepted").string();
  // A string constructor can repeat a single character only, and a path with many parts needs "/a"
  // repeated.
  const auto repeated = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  struct Case {
    std::string body;
    const char* text;
  };
  // The first long path comes to over 60,000 bytes in tiny parts, so it fails on total length
  // alone; the next one is short overall but has a single part one byte too long.
  const Case cases[] = {
      {"", R"({"error":"Invalid request body"})"},
      {R"({"peerId":5,"localPath":"/x"})", R"({"error":"Invalid request body"})"},
      {R"({"peerId":"p"})", R"({"error":"Local path and peer ID required"})"},
      {R"({"localPath":"/x"})", R"({"error":"Local path and peer ID required"})"},
      // Paths and labels beyond what the file system or the dashboard can take, refused before
      // anything touches the disk: 30,000 parts once crashed the directory creation.
      {R"({"peerId":"p","localPath":")" + accepted + repeated("/a", 30000) + R"("})",
       R"({"error":"Path is longer than 4095 bytes"})"},
      {R"({"peerId":"p","localPath":")" + accepted + "/" + std::string(256, 'n') + R"("})",
       R"({"error":"Path has a part longer than 255 bytes"})"},
      {R"({"peerId":"p","localPath":")" + accepted + R"(","label":")" + std::string(257, 'l') +
           R"("})",
       R"({"error":"Label is longer than 256 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = node_.Call("POST", "/api/folders/accept", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string(c.text) + "\n");
  }
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folders"), 0);
  // The refused paths start with or equal this directory, so its absence shows that checking was
  // done before creating.
  EXPECT_FALSE(fs::exists(accepted));
}

TEST_F(FoldersApiTest, LinkReplacesTheShareAndUpdatesNames) {
  node_.InsertDevice(kPeerA, "Phone");
  node_.InsertFolder("f1", "One", "/one");
  ASSERT_TRUE(state::FolderStore(node_.db()).Share("f1", kPeerA, 1));
  // The ids stay fixed and only the two names vary, so the second call meets the row written by
  // the first.
  auto link = [&](const std::string& name, const std::string& label) {
    return node_.Call("POST", "/api/folders/link",
                      std::string(R"({"localFolderId":"f1","remoteFolderId":"r1","peerId":")") +
                          kPeerA + R"(","peerName":")" + name + R"(","remoteFolderLabel":")" +
                          label + R"("})");
  };
  Reply r = link("Phone", "Camera");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"linked\"}\n");
  // A link takes the place of the plain share with the same peer, so the pair is not recorded
  // twice.
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_shares"), 0);
  ASSERT_EQ(link("Phone 2", "Camera Roll").status, 200);
  // Linking the same ids again updates the names in the existing row; the listing below shows the
  // newer ones.
  EXPECT_EQ(node_.Count("SELECT COUNT(*) FROM folder_links"), 1);
  Reply links = node_.Call("GET", "/api/folders/links");
  EXPECT_EQ(links.body, std::string(R"([{"localFolderId":"f1","remoteFolderId":"r1","peerId":")") +
                            kPeerA +
                            R"(","peerName":"Phone 2","remoteFolderLabel":"Camera Roll"}])"
                            "\n");

  // One body lacks the peer id and the other the local folder id; both get the same message, which
  // names the three required fields.
  for (const char* body : {R"({"localFolderId":"f1","remoteFolderId":"r1"})",
                           R"({"remoteFolderId":"r1","peerId":"p"})"}) {
    Reply bad = node_.Call("POST", "/api/folders/link", body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\":\"localFolderId, remoteFolderId, and peerId required\"}\n");
  }
  EXPECT_EQ(node_.Call("POST", "/api/folders/link", "[").body,
            "{\"error\":\"Invalid request body\"}\n");
}

TEST_F(FoldersApiTest, ListLinksEmpty) {
  // No links gives an empty array, as with folders and offers.
  EXPECT_EQ(node_.Call("GET", "/api/folders/links").body, "[]\n");
}

}  // namespace
}  // namespace lorvane::api
