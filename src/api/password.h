#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace lorvane::api {

inline constexpr int kBcryptCost = 10;
// bcrypt reads no more than this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// Whether bcrypt can take `password` whole: at most 72 bytes and no NUL byte.
bool AcceptablePassword(std::string_view password);

// A "$2b$" bcrypt hash of `password` with a fresh random salt. A password longer than 72 bytes
// or holding a NUL byte is refused rather than silently shortened.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// True when `password` matches the bcrypt `hash` ($2a$, $2b$ and $2y$ hashes).
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace lorvane::api
