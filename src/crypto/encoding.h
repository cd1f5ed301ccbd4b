#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/keys.h"

namespace lorvane::crypto {

// Standard base64 (RFC 4648 alphabet) with padding, no line breaks.
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) { return Base64Encode(AsBytes(data)); }

// Strict standard base64: padding required, no whitespace. The error names the offending input
// byte ("illegal base64 data at input byte 4").
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace lorvane::crypto
