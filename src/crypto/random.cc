/*
 * Draws random bytes from OpenSSL and shapes 16 of them into UUID text.
 */
#include "crypto/random.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto/encoding.h"
#include "crypto/openssl_util.h"
#include "util/sha256.h"

namespace lorvane::crypto {

Result<Bytes> RandomBytes(size_t count) {
  // RAND_bytes takes its count as an int, so larger requests are refused before the cast.
  if (count > static_cast<size_t>(INT_MAX)) {
    return Error::Invalid(fmt::format("cannot draw {} random bytes at once", count));
  }
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    return OpenSslError("random source failed");
  }
  return out;
}

Result<std::string> NewUUID() {
  auto bytes = RandomBytes(16);
  if (!bytes) return bytes.error();
  Bytes& b = *bytes;
  // These two lines overwrite 6 of the 128 random bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = util::HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace lorvane::crypto
