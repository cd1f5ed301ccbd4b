#include "core/error.h"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::Invalid("odd number");
  return n / 2;
}

Status Chain(int n) {
  LORVANE_RETURN_IF_ERROR(Half(n));
  return OkStatus();
}

TEST(ErrorTest, WrapReadsFromTheOutsideInAndKeepsTheCode) {
  Error e = Error::Io(std::make_error_code(std::errc::no_such_file_or_directory), "open", "/x")
                .Wrap("failed to open database")
                .Wrap("Failed to init DB");
  EXPECT_EQ(e.message(),
            "Failed to init DB: failed to open database: open /x: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorCode::kNotFound));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  EXPECT_EQ(Half(3).error().message(), "odd number");
  EXPECT_TRUE(Chain(2));
  EXPECT_EQ(Chain(3).error().code(), ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace lorvane
