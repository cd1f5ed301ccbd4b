#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"

namespace lorvane::api {

// URL-safe base64 without padding, the encoding of token segments.
std::string Base64UrlEncode(std::string_view data);
// Strict inverse of Base64UrlEncode: no padding, no other characters.
Result<std::string> Base64UrlDecode(std::string_view text);

// Signs `claims` as a compact JWT with header {"alg":"HS256","typ":"JWT"} under `secret`.
// An empty secret is refused: a token signed with it could be forged by anyone.
Result<std::string> SignHS256(const nlohmann::ordered_json& claims, std::string_view secret);

// Verifies a compact JWT: the header's alg must be "HS256" and the HMAC-SHA256 signature must
// match under `secret` (never empty); the claims must be an object whose registered claims have
// their proper types; `exp`, when present, must lie after `now` and `nbf`, when present, must
// not lie after it (whole seconds, no leeway). Returns the claims.
Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view secret, core::Time now);

}  // namespace lorvane::api
