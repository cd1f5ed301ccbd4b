/*
 * Turns system error codes into Errors that carry a kind to branch on and the system's text.
 */
#include "core/error.h"

#include <fmt/format.h>

#include <cerrno>

namespace lorvane {
namespace {

ErrorCode CodeFor(const std::error_code& ec) {
  // Comparing with std::errc matches by meaning, so codes of the generic and the system category
  // both work.
  if (ec == std::errc::no_such_file_or_directory) return ErrorCode::kNotFound;
  if (ec == std::errc::file_exists) return ErrorCode::kAlreadyExists;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return ErrorCode::kPermissionDenied;
  }
  if (ec == std::errc::read_only_file_system) return ErrorCode::kReadOnly;
  if (ec == std::errc::no_space_on_device) return ErrorCode::kNoSpace;
  return ErrorCode::kIo;
}

}  // namespace

Error Error::Io(const std::error_code& ec) { return Error(CodeFor(ec), ec.message()); }

Error Error::Io(const std::error_code& ec, std::string_view op, std::string_view path) {
  return Error(CodeFor(ec), fmt::format("{} {}: {}", op, path, ec.message()));
}

// Call this straight after the failing call, since another call in between may change errno.
Error Error::FromErrno(std::string_view op, std::string_view path) {
  return Io(std::error_code(errno, std::generic_category()), op, path);
}

// Wrapping "disk full" with "save" gives "save: disk full" in a new Error.
Error Error::Wrap(std::string_view context) const {
  return Error(code_, fmt::format("{}: {}", context, message_));
}

}  // namespace lorvane
