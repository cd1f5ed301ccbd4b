/*
 * Checks that a list of pieces lands in the file back to back from a given offset, that an empty
 * list is accepted and that a negative offset is refused.
 */
#include "sync/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/testing.h"

namespace lorvane::sync {
namespace {

TEST(FileIoTest, PiecesAreWrittenInOrderFromTheOffset) {
  lorvane::testing::TempDir dir;
  const auto path = dir / "f";
  // Many small pieces (more than one call takes), some empty, and one large piece.
  std::string expected = "head:";
  std::vector<std::string> storage;
  for (int i = 0; i < IOV_MAX + 300; ++i) storage.push_back(i % 7 == 0 ? "" : std::to_string(i));
  storage.push_back(std::string(1 << 20, 'z'));
  // The views point into `storage`, so it must be complete by now: a later push_back could move
  // the strings.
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

}  // namespace
}  // namespace lorvane::sync
