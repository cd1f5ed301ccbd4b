/*
 * Covers conflict copies from name to desktop: reading the original file and the winner out of a
 * copy's name, listing the copies known to the index, and opening a folder's directories on
 * request. The name tests call the parser directly and also feed it a name made by the sync
 * engine, so writer and reader stay in step. The API tests share one synced folder that holds a
 * symlink leading out of it, and the node's opener records what would have been opened.
 */
#include "api/conflicts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "api_testing.h"
#include "sync/plan.h"

namespace lorvane::api {
namespace {

namespace fs = std::filesystem;
using testing::ApiNode;
using testing::json;
using testing::Reply;

TEST(ConflictCopyNameTest, NamesOfCopiesTellTheFileAndTheWinner) {
  struct Case {
    const char* name;
    const char* original;  // nullptr: not a conflict copy
    const char* winner;
  };
  // The marker holds the winner, a date and a time, and sits before the last extension; cutting it
  // out gives the original path, so b.tar.conflict-my-box-20260101-010203.gz becomes b.tar.gz.
  // Winners may contain hyphens, which means the date and time have to be found from the end.
  // Names are refused when the date is absent, the winner is empty, the month is 13, or the marker
  // is in a directory name.
  const Case cases[] = {
      {"notes.conflict-Laptop-20240131-235959.txt", "notes.txt", "Laptop"},
      {"dir/Makefile.conflict-Laptop-20240131-235959", "dir/Makefile", "Laptop"},
      {"dir/.conflict-Laptop-20240131-235959.bashrc", "dir/.bashrc", "Laptop"},
      {"a/b.tar.conflict-my-box-20260101-010203.gz", "a/b.tar.gz", "my-box"},
      {"notes.txt", nullptr, nullptr},
      {"notes.conflict-Laptop.txt", nullptr, nullptr},
      {"notes.conflict--20240131-235959.txt", nullptr, nullptr},
      {"notes.conflict-Laptop-20241331-235959.txt", nullptr, nullptr},
      {"notes.conflict-Laptop-20240131-235959.txt/inner", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = ParseConflictCopyName(c.name);
    if (c.original == nullptr) {
      EXPECT_FALSE(copy.has_value());
      continue;
    }
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->original_path, c.original);
    EXPECT_EQ(copy->winner, c.winner);
  }
}

TEST(ConflictCopyNameTest, ReadsBackWhatTheEngineWrites) {
  const auto now = std::chrono::system_clock::now();
  const std::string name = sync::ConflictCopyName("docs/report.docx", "Lap:top", now);
  auto copy = ParseConflictCopyName(name);
  ASSERT_TRUE(copy.has_value()) << name;
  EXPECT_EQ(copy->original_path, "docs/report.docx");
  // The engine replaces the colon when it writes the name, so the winner read back can differ from
  // the device's real name.
  EXPECT_EQ(copy->winner, "Lap_top");
  // The name keeps whole seconds, so the expected time is cut to seconds as well.
  EXPECT_EQ(copy->detected_unix,
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

class ConflictsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = node_.dir() / "synced";
    fs::create_directories(root_ / "sub");
    fs::create_directories(node_.dir() / "outside");
    lorvane::testing::WriteFile(root_ / "sub" / "f.txt", "x");
    // The link's own path is inside the folder but its target is not, which only shows once the
    // path is resolved.
    fs::create_directory_symlink(node_.dir() / "outside", root_ / "out");
    node_.InsertFolder(kFolder, "Docs", root_.string());
    node_.Login();
  }
  // Writes to the index alone and creates nothing on disk, so a listed copy must have come from
  // the index. A deleted entry is first stored as live and then marked.
  void Index(const std::string& rel, bool deleted = false) {
    ASSERT_TRUE(node_.db().UpdateFile(kFolder, rel, 1, std::chrono::system_clock::now(),
                                      std::string(64, 'a'), false, 0644));
    if (deleted) {
      ASSERT_TRUE(node_.db().MarkDeleted(kFolder, rel, std::chrono::system_clock::now(), ""));
    }
  }

  static constexpr const char* kFolder = "11111111-2222-4333-8444-555555555555";
  ApiNode node_;
  fs::path root_;
};

TEST_F(ConflictsApiTest, ListsTheCopiesStillInTheFolders) {
  Index("sub/notes.conflict-Laptop-20240131-235959.txt");
  Index("sub/notes.txt");
  Index("gone.conflict-Laptop-20240131-235959.txt", /*deleted=*/true);
  Reply r = node_.Call("GET", "/api/conflicts");
  ASSERT_EQ(r.status, 200);
  json list = r.Json();
  // One of three entries remains: notes.txt is no conflict copy, and the gone copy is marked
  // deleted.
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["folderId"], kFolder);
  EXPECT_EQ(list[0]["folderLabel"], "Docs");
  EXPECT_EQ(list[0]["path"], "sub/notes.txt");
  EXPECT_EQ(list[0]["copyName"], "notes.conflict-Laptop-20240131-235959.txt");
  EXPECT_EQ(list[0]["copyPath"],
            (root_ / "sub/notes.conflict-Laptop-20240131-235959.txt").string());
  EXPECT_EQ(list[0]["winnerPeerName"], "Laptop");
  EXPECT_GT(list[0]["detectedAt"].get<int64_t>(), 0);
  EXPECT_EQ(testing::Send(node_.port(), "GET", "/api/conflicts").status, 401);
}

TEST_F(ConflictsApiTest, OpensOnlyDirectoriesInsideTheFolder) {
  struct Case {
    std::string body;
    int status;
    std::string opened;  // "" when nothing may open
  };
  const std::string id = kFolder;
  // The expected path is resolved because the opener gets resolved paths, and the temporary
  // directory may itself lie behind a symlink.
  const fs::path sub = fs::canonical(root_ / "sub");
  // A file opens the directory that holds it, and an empty path opens the folder's root. Leaving
  // the folder by "..", by an absolute path or through the link gives 400, while a missing path or
  // an unknown folder gives 404.
  const Case cases[] = {
      {R"({"folderId":")" + id + R"(","path":"sub/f.txt"})", 200, "dir:" + sub.string()},
      {R"({"folderId":")" + id + R"(","path":"sub"})", 200, "dir:" + sub.string()},
      {R"({"folderId":")" + id + R"(","path":""})", 200, "dir:" + fs::canonical(root_).string()},
      {R"({"folderId":")" + id + R"(","path":"../outside"})", 400, ""},
      {R"({"folderId":")" + id + R"(","path":"sub/../../outside"})", 400, ""},
      {R"({"folderId":")" + id + R"(","path":"/etc"})", 400, ""},
      {R"({"folderId":")" + id + R"(","path":"out"})", 400, ""},
      {R"({"folderId":")" + id + R"(","path":"missing"})", 404, ""},
      {R"({"folderId":"no-such-folder","path":"sub"})", 404, ""},
      {R"({"path":"sub"})", 400, ""},
      {"not json", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The opener's record grows over the whole loop, so each row compares it with its length just
    // before the request.
    size_t before = node_.opener().Opened().size();
    Reply r = node_.Call("POST", "/api/open-directory", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto opened = node_.opener().Opened();
    if (c.opened.empty()) {
      EXPECT_EQ(opened.size(), before);
    } else {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), c.opened);
    }
  }
}

TEST(ConflictsRemoteTest, DirectoriesOpenOnlyForADashboardOnTheSameMachine) {
  ApiNode::Options options;
  options.listen_host = "";
  ApiNode node(options);
  fs::create_directories(node.dir() / "synced");
  node.InsertFolder("f", "Docs", (node.dir() / "synced").string());
  const std::string token = node.Login();
  const std::string remote = testing::NonLoopbackAddress();
  if (remote.empty()) GTEST_SKIP() << "no non-loopback address on this host";
  Reply r =
      testing::Send(node.port(), "POST", "/api/open-directory", R"({"folderId":"f","path":""})",
                    {{"Authorization", "Bearer " + token}}, remote);
  // The token is valid, so 403 rather than 401 shows that the client's address decides here.
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(node.opener().Opened().empty());
}

}  // namespace
}  // namespace lorvane::api
