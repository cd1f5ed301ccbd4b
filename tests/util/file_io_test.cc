/*
 * Exercises the file helpers on a real file system, each test in its own temporary directory. It
 * covers positioned writes, nested directory creation, and setting a file's time and mode.
 * Outcomes are confirmed by reading the file back or asking the system, and failures by the result
 * or the error it carries.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/testing.h"

namespace lorvane::util {
namespace {

TEST(FileIoTest, PiecesAreWrittenInOrderFromTheOffset) {
  lorvane::testing::TempDir dir;
  const auto path = dir / "f";
  // Many small pieces (more than one call takes), some empty, and one large piece.
  std::string expected = "head:";
  std::vector<std::string> storage;
  // IOV_MAX is the most buffers one vectored write accepts, so 300 more need a further call.
  // Indexes 0, 7, 14 and so on give empty pieces.
  for (int i = 0; i < IOV_MAX + 300; ++i) storage.push_back(i % 7 == 0 ? "" : std::to_string(i));
  storage.push_back(std::string(1 << 20, 'z'));
  // The views point into storage, which must not grow after this or they could dangle.
  std::vector<std::string_view> pieces(storage.begin(), storage.end());
  for (const std::string& s : storage) expected += s;

  auto fd = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(WriteAt(fd->get(), std::string_view("head:"), 0, path));
  // Offset 5 is the length of "head:", so the pieces follow it directly.
  ASSERT_TRUE(WriteAt(fd->get(), pieces, 5, path));
  ASSERT_TRUE(WriteAt(fd->get(), std::vector<std::string_view>{}, 0, path));  // nothing to write
  EXPECT_EQ(lorvane::testing::ReadFile(path), expected);

  EXPECT_FALSE(WriteAt(fd->get(), pieces, -1, path));
}

TEST(FileIoTest, MakeDirectoriesCreatesEachMissingLevel) {
  lorvane::testing::TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirectories(deep, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  ASSERT_TRUE(MakeDirectories(deep, 0755));  // already there
  // "b/.." leads back to "a", so the new directory is a/d, beside b.
  ASSERT_TRUE(MakeDirectories(dir / "a" / "b" / ".." / "d", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "d"));
}

TEST(FileIoTest, MakeDirectoriesNamesTheLevelAFileBlocks) {
  lorvane::testing::TempDir dir;
  lorvane::testing::WriteFile(dir / "file", "x");
  const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
      {dir / "file", dir / "file"},               // the target itself is a file
      {dir / "file" / "sub", dir / "file"},       // a file stands where a parent should be
      {dir / "file" / "sub" / "x", dir / "file"}  // and further down
  };
  for (const auto& [target, blocked] : cases) {
    SCOPED_TRACE(target.string());
    auto made = MakeDirectories(target, 0755);
    ASSERT_FALSE(made);
    // The error names the level that blocked, not the requested target: asking for file/sub/x
    // reports file.
    EXPECT_EQ(made.error().message(), "mkdir " + blocked.string() + ": Not a directory");
  }
  EXPECT_EQ(lorvane::testing::ReadFile(dir / "file"), "x");
}

TEST(FileIoTest, SetTimesAndModeKeepsNanosecondsAndOnlyPermissionBits) {
  lorvane::testing::TempDir dir;
  const auto path = dir / "f";
  lorvane::testing::WriteFile(path, "x");
  // A nonzero nanosecond part reveals any rounding to seconds or microseconds.
  const core::Time modified =
      core::FromUnixSeconds(1700000000) + std::chrono::nanoseconds(123456789);
  ASSERT_TRUE(SetTimesAndMode(path, modified, 04751));  // set-user-id is never taken
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  // The mask 07777 keeps the set-user-id bit visible, so 04751 would show up here if it had been
  // applied whole.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  auto missing = SetTimesAndMode(dir / "missing", modified, 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

}  // namespace
}  // namespace lorvane::util
