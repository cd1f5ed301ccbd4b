#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace lorvane {

// What kind of failure an Error is; callers branch on this, users read the message.
enum class ErrorCode {
  kUnknown,
  kInvalidArgument,  // bad input from outside: a request, a peer, a file's content
  kNotFound,         // the thing asked for does not exist (a missing file, no row)
  kAlreadyExists,
  kPermissionDenied,  // refused: not allowed for this caller (a peer that is not paired, a mode)
  kUnauthenticated,   // the other side's identity could not be established or did not match
  kReadOnly,          // the file system is mounted read-only
  kNoSpace,           // not enough room on the disk
  kChanged,           // what was being read changed meanwhile (a copy's source edited)
  kIo,                // the operating system refused (file system, sockets)
  kDatabase,          // SQLite reported a failure
  kCrypto,            // OpenSSL reported a failure
  kUnavailable,       // a remote party could not be reached
  kCancelled,
};

// One error type for the whole code base: a code plus a message that reads from the outside in
// ("failed to open database: unable to open database file"). Each layer adds one phrase with Wrap.
class Error {
 public:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error Invalid(std::string message) {
    return Error(ErrorCode::kInvalidArgument, std::move(message));
  }
  static Error NotFound(std::string message) {
    return Error(ErrorCode::kNotFound, std::move(message));
  }
  static Error Unknown(std::string message) {
    return Error(ErrorCode::kUnknown, std::move(message));
  }
  // An operating-system failure; the code follows the errno where it has a meaning of its own.
  static Error Io(const std::error_code& ec);
  // Like Io, with the path in front as the system's own tools print it ("open /x: No such file").
  static Error Io(const std::error_code& ec, std::string_view op, std::string_view path);
  // From the current errno.
  static Error FromErrno(std::string_view op, std::string_view path);

  // Returns the same error with "<context>: " in front, keeping the cause's code and text.
  Error Wrap(std::string_view context) const;

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool Is(ErrorCode code) const { return code_ == code; }

 private:
  ErrorCode code_;
  std::string message_;
};

// A value or an Error; the used part of std::expected's interface, so C++23 is a rename.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }
  T value_or(T fallback) const& { return has_value() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    assert(!ok_);
    return error_;
  }

 private:
  Error error_{ErrorCode::kUnknown, ""};
  bool ok_ = true;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace lorvane

// Returns early from the enclosing function with the error of `expr` (a Status or Result).
#define LORVANE_RETURN_IF_ERROR(expr)                                                    \
  do {                                                                                   \
    if (auto lorvane_status_ = (expr); !lorvane_status_) return lorvane_status_.error(); \
  } while (0)
