/*
 * Checks how errors gain context while keeping their code, how system errors map to codes, and how
 * Result and Status carry them. Half yields a value or an error, and Chain passes it through the
 * early-return macro, so a failure in one surfaces from the other.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <utility>

namespace lorvane {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::Invalid("odd number");
  return n / 2;
}

Status Chain(int n) {
  // The value from Half is dropped: Chain(2) goes on to OkStatus, while Chain(3) returns Half's
  // error with its kInvalidArgument code.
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

// Callers branch on these codes (a read-only disk warning, a full disk answered as such), never on
// the system's text.
TEST(ErrorTest, SystemErrorsMapToTheirCodes) {
  const std::pair<std::errc, ErrorCode> cases[] = {
      {std::errc::no_such_file_or_directory, ErrorCode::kNotFound},
      {std::errc::file_exists, ErrorCode::kAlreadyExists},
      {std::errc::permission_denied, ErrorCode::kPermissionDenied},
      {std::errc::operation_not_permitted, ErrorCode::kPermissionDenied},
      {std::errc::read_only_file_system, ErrorCode::kReadOnly},
      {std::errc::no_space_on_device, ErrorCode::kNoSpace},
      {std::errc::io_error, ErrorCode::kIo},
  };
  for (auto [errc, want] : cases) {
    SCOPED_TRACE(static_cast<int>(errc));
    EXPECT_EQ(Error::Io(std::make_error_code(errc)).code(), want);
    // Naming an operation and a path and wrapping the error may change the message, but the code
    // must stay the mapped one.
    EXPECT_EQ(Error::Io(std::make_error_code(errc), "open", "/x").Wrap("context").code(), want);
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  EXPECT_EQ(*Half(4), 2);
  EXPECT_EQ(Half(3).error().message(), "odd number");
  EXPECT_TRUE(Chain(2));
  EXPECT_EQ(Chain(3).error().code(), ErrorCode::kInvalidArgument);
}

}  // namespace
}  // namespace lorvane
