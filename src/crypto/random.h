#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "crypto/keys.h"

namespace lorvane::crypto {

// `count` bytes from the system's secure random source.
Result<Bytes> RandomBytes(size_t count);

// A random UUID (version 4, RFC 4122 variant) as 36 lowercase characters with hyphens.
Result<std::string> NewUUID();

}  // namespace lorvane::crypto
