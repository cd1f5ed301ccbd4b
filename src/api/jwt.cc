/*
 * Creates and checks compact tokens of the form header.claims.signature, each segment in URL-safe
 * base64. Signing encodes header and claims, then computes the HMAC over the joined text.
 * Verification works in a fixed order: split, check the algorithm, compare the HMAC, and only then
 * parse the claims and test their types and times. Claims that come back from it have therefore
 * passed the signature check.
 */
#include "api/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>

namespace lorvane::api {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The digest is raw bytes, 32 of them for SHA-256, and may contain NULs, hence the string is built
// with an explicit length.
Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return Error(ErrorCode::kCrypto, "hmac failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool IsNumericDate(const nlohmann::json& v) { return v.is_number(); }

// A registered time claim as whole seconds (fractions are cut off).
core::Time ClaimTime(const nlohmann::json& v) {
  double secs = std::floor(v.get<double>());
  // Far-off values saturate instead of overflowing the clock's range.
  constexpr double kLimit = 9.0e9;
  // Clamping has to precede the cast, since converting a double outside the int64_t range is
  // undefined. A claim of 1e300 becomes 9000000000.
  secs = std::clamp(secs, -kLimit, kLimit);
  return core::FromUnixSeconds(static_cast<int64_t>(secs));
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte needs two characters and two bytes need three, with zero bits filling the
  // last one: "M" gives "TQ", "Ma" gives "TWE", and the full group "Man" gives "TWFu".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // A single leftover character carries 6 bits, too few for a byte, so no encoder output has this
  // length.
  if (text.size() % 4 == 1) return Error::Invalid("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return Error::Invalid("illegal base64 data");
    // Each character adds 6 bits and a byte is taken once 8 are waiting. For "TQ", 19 and 16 make
    // 1232 with 12 bits; shifting right by 4 gives 77, "M". Older bits running off the top of acc
    // have already been written out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<std::string> SignHS256(const nlohmann::ordered_json& claims, std::string_view secret) {
  if (secret.empty()) return Error::Invalid("empty signing key");
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  std::string signing_input =
      Base64UrlEncode(header.dump()) + "." +
      Base64UrlEncode(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto mac = HmacSha256(secret, signing_input);
  if (!mac) return mac.error();
  return signing_input + "." + Base64UrlEncode(*mac);
}

Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view secret,
                                   core::Time now) {
  if (secret.empty()) return Error::Invalid("empty verification key");
  size_t first = token.find('.');
  // With no first dot, second becomes npos too, so one test rejects tokens with fewer than two
  // dots as well as those with more.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error::Invalid("token is malformed");
  }
  std::string_view header_b64 = token.substr(0, first);
  std::string_view claims_b64 = token.substr(first + 1, second - first - 1);
  std::string_view sig_b64 = token.substr(second + 1);

  auto header_text = Base64UrlDecode(header_b64);
  if (!header_text) return Error::Invalid("token is malformed");
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return Error::Invalid("token is malformed");
  auto alg = header.find("alg");
  // The algorithm is fixed here, not chosen by the token, so a header naming "none" is refused
  // before any HMAC is computed.
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return Error::Invalid("token signing method is not allowed");
  }

  auto sig = Base64UrlDecode(sig_b64);
  if (!sig) return Error::Invalid("token is malformed");
  // The HMAC covers the segments exactly as received; encoding the parsed JSON again could change
  // spacing or member order and break the match.
  std::string signing_input(token.substr(0, second));
  auto mac = HmacSha256(secret, signing_input);
  if (!mac) return mac.error();
  // Sizes are compared first because CRYPTO_memcmp reads mac->size() bytes from both sides. Its
  // running time does not depend on where the bytes differ.
  if (sig->size() != mac->size() || CRYPTO_memcmp(sig->data(), mac->data(), mac->size()) != 0) {
    return Error::Invalid("token signature is invalid");
  }

  auto claims_text = Base64UrlDecode(claims_b64);
  if (!claims_text) return Error::Invalid("token is malformed");
  nlohmann::json claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return Error::Invalid("token is malformed");
  // Absent and null claims pass, so callers must still handle both before reading a string.
  for (const char* key : {"deviceId", "iss", "sub", "jti"}) {
    auto it = claims.find(key);
    if (it != claims.end() && !it->is_null() && !it->is_string()) {
      return Error::Invalid("token has invalid claims");
    }
  }
  if (auto aud = claims.find("aud"); aud != claims.end() && !aud->is_null()) {
    bool ok = aud->is_string();
    if (aud->is_array()) {
      // An empty array is accepted, as all_of is true for an empty range.
      ok = std::all_of(aud->begin(), aud->end(), [](const auto& a) { return a.is_string(); });
    }
    if (!ok) return Error::Invalid("token has invalid claims");
  }
  for (const char* key : {"exp", "nbf", "iat"}) {
    auto it = claims.find(key);
    if (it != claims.end() && !it->is_null() && !IsNumericDate(*it)) {
      return Error::Invalid("token has invalid claims");
    }
  }
  if (auto exp = claims.find("exp"); exp != claims.end() && !exp->is_null()) {
    // The expiry second itself is already too late: exp 100.9 is cut to 100, and a token checked
    // at 100 is expired. At nbf the boundary second is accepted.
    if (!(now < ClaimTime(*exp))) return Error::Invalid("token is expired");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end() && !nbf->is_null()) {
    if (now < ClaimTime(*nbf)) return Error::Invalid("token is not valid yet");
  }
  return claims;
}

}  // namespace lorvane::api
