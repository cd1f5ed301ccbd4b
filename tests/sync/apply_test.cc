/*
 * Drives PushedFile through a whole push: PrepareTarget, Create, one Write per piece, Flush, then
 * Complete with the announced hash, time and mode. A table of pushes runs against a target that
 * already holds other content, each in its own directory, and the first error met decides the
 * outcome. A separate test covers a size that PrepareTarget must turn down before there is
 * anything to write.
 */
#include "sync/apply.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "indexing/ignore.h"
#include "testing/testing.h"
#include "util/sha256.h"

namespace lorvane::sync {
namespace {

namespace fs = std::filesystem;

// A push either puts exactly the announced content under the final name, or leaves the target as
// it was and no temporary file behind.
TEST(PushedFileTest, OnlyACompleteMatchingPushReplacesTheTarget) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> pieces;  // offset, data
    int64_t announced;
    std::string hash_of;     // the content whose hash the push announces
    std::string want_error;  // empty: the push completes
  };
  // A short push passes every Write and is caught only by Complete. The piece at offset 3 is
  // refused by Write itself, as 3 + 5 = 8 exceeds the announced 5.
  const Case cases[] = {
      {"in order", {{0, "hello"}, {5, " world"}}, 11, "hello world", ""},
      {"out of order", {{5, " world"}, {0, "hello"}}, 11, "hello world", ""},
      {"short", {{0, "hel"}}, 5, "hello", "incomplete push: received 3 of 5 bytes"},
      {"wrong hash", {{0, "hello"}}, 5, "other", "hash mismatch: expected "},
      {"beyond the size", {{3, "hello"}}, 5, "hello", "piece beyond the announced size"},
      {"negative offset", {{-1, "h"}}, 5, "hello", "piece beyond the announced size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path target = dir / "sub/file.txt";
    ASSERT_TRUE(PushedFile::PrepareTarget(target, c.announced));
    testing::WriteFile(target, "old");
    std::string error;
    {
      auto file = PushedFile::Create(target, c.announced);
      ASSERT_TRUE(file);
      for (const auto& [offset, data] : c.pieces) {
        if (auto written = (*file)->Write(data, offset); !written) {
          error = written.error().message();
          EXPECT_TRUE(written.error().Is(ErrorCode::kInvalidArgument));
          break;
        }
      }
      if (error.empty()) {
        ASSERT_TRUE((*file)->Flush());
        auto size =
            (*file)->Complete(util::Sha256Hex(c.hash_of), core::FromUnixSeconds(1000), 0640);
        if (size) {
          EXPECT_EQ(*size, c.announced);
        } else {
          error = size.error().message();
        }
      }
    }
    // Checked after the block so that file is already destroyed: a push stopped by a refused Write
    // never reaches Complete, yet its temporary file must be gone too.
    EXPECT_FALSE(fs::exists(target.string() + indexing::kPushTempSuffix));
    if (c.want_error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(testing::ReadFile(target), c.hash_of);
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    } else {
      // Only the start is compared, because the text of a hash mismatch goes on after the expected
      // prefix.
      EXPECT_EQ(error.substr(0, c.want_error.size()), c.want_error);
      EXPECT_EQ(testing::ReadFile(target), "old");
    }
  }
}

TEST(PushedFileTest, AnnouncedSizeBeyondTheFreeSpaceIsRefusedBeforeWriting) {
  testing::TempDir dir;
  // 2^62 bytes is 4 EiB, more than a test disk has free. The shift needs int64_t, as it would
  // overflow an int.
  auto prepared = PushedFile::PrepareTarget(dir / "a/b.bin", int64_t{1} << 62);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().Is(ErrorCode::kNoSpace));
  EXPECT_EQ(prepared.error().message(), "not enough disk space");
}

}  // namespace
}  // namespace lorvane::sync
