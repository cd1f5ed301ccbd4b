#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/testing.h"

namespace lorvane::util {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::WriteFile;

// The lexical test the planner applies to every path a peer announces.
TEST(IsConfinedPathTest, RefusesEveryWayOutOfTheRoot) {
  const fs::path root = "/folder";
  const struct {
    const char* path;
    bool safe;
  } cases[] = {{"a.txt", true}, {"a/b/c", true}, {"..a", true},   {"a..b/c", true},
               {"..", false},   {"a/..", false}, {"../a", false}, {"a\\..\\b", false},
               {"/a", false},   {"\\a", false},  {"C:a", false},  {"", false},
               {".", false},    {"./", false},   {"a/./b", true}, {".//./", false},
               {"./a", true},   {"a/", true},    {"a//b", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsConfinedPath(root, c.path), c.safe);
  }
  EXPECT_FALSE(IsConfinedPath(root, std::string_view("a\0b", 3)));
}

TEST(ConfinedPathTest, FollowsLinksThatStayInside) {
  lorvane::testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "alias");
  fs::create_symlink("../root", root / "self");
  auto inside = ConfinedPath(root, "alias/x.txt");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(*inside, root / "alias/x.txt");
  EXPECT_FALSE(ConfinedPath(root, "/leading/slash").has_value());  // absolute: never stored
  EXPECT_TRUE(ConfinedPath(root, "self/x").has_value());           // resolves back inside the root
  EXPECT_FALSE(ConfinedPath(root, "self").has_value());            // is the root itself
  EXPECT_FALSE(ConfinedPath(root, std::string("a\0/../../x", 10)).has_value());
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", root / "out");
  fs::create_symlink("../outside", root / "out-relative");
  for (const char* escape :
       {"out/x", "out-relative/x", "out", "../outside/x", "real/../../x", "real/../../root/x"}) {
    SCOPED_TRACE(escape);
    auto refused = ConfinedPath(root, escape);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrorCode::kPermissionDenied));
  }
  EXPECT_TRUE(isPathSafe(root, root / "a/../b"));
  EXPECT_FALSE(isPathSafe(root, root / "../rootx"));
}

// The kernel's confined open answers the common paths; links it will not follow (an absolute
// name back into the folder, a way out and back in) fall back to the resolving walk, which must
// give the same answers as before.
TEST(OpenConfinedFileTest, OpensWhatStaysInsideAndRefusesTheRest) {
  lorvane::testing::TempDir dir;
  const fs::path root = dir / "root";
  WriteFile(root / "real/x.txt", "x");
  WriteFile(dir / "outside/secret.txt", "secret");
  fs::create_symlink(root / "real", root / "alias");        // absolute, back inside
  fs::create_symlink("real", root / "relative");            // relative, inside
  fs::create_symlink("../root/real", root / "roundabout");  // out and back in
  fs::create_symlink(dir / "outside", root / "escape");
  fs::create_symlink("../outside/secret.txt", root / "leak.txt");
  fs::create_directories(root / "subdir");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  enum Outcome { kOpens, kRefused, kFails };
  const struct {
    std::string path;
    Outcome outcome;
  } cases[] = {
      {"real/x.txt", kOpens},
      {"/real/x.txt", kRefused},         // absolute
      {"real/../real/x.txt", kRefused},  // not clean, though it stays inside
      {"alias/x.txt", kOpens},
      {"relative/x.txt", kOpens},
      {"roundabout/x.txt", kOpens},
      {"escape/secret.txt", kRefused},
      {"leak.txt", kRefused},
      {"../outside/secret.txt", kRefused},
      {"", kRefused},
      {".", kRefused},
      {std::string("real\0/x.txt", 12), kRefused},
      {"missing.txt", kFails},
      {"escape-missing/x", kFails},
      {"subdir", kFails},
      {"pipe", kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool refused = false;
    auto fd = OpenConfinedFile(root, c.path, &refused);
    EXPECT_EQ(fd.has_value(), c.outcome == kOpens);
    EXPECT_EQ(refused, c.outcome == kRefused);
    if (fd) {
      char byte = 0;
      EXPECT_EQ(::read(fd->get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'x');
    }
  }
  bool refused = true;
  auto missing_root = OpenConfinedFile(dir / "no-root", "x.txt", &refused);
  EXPECT_FALSE(missing_root.has_value());
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace lorvane::util
