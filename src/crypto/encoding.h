#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/keys.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace lorvane::crypto {

// Standard base64 (RFC 4648 alphabet) with padding, no line breaks.
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) { return Base64Encode(AsBytes(data)); }

// Strict standard base64: padding required, no whitespace. The error names the offending input
// byte ("illegal base64 data at input byte 4").
Result<Bytes> Base64Decode(std::string_view text);

// Lowercase hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);

// Lowercase hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::span<const uint8_t> data);
inline std::string Sha256Hex(std::string_view data) { return Sha256Hex(AsBytes(data)); }

// Incremental SHA-256, for content too large to hold at once. Not thread-safe; one per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) { Update(AsBytes(data)); }
  // The digest of everything added so far; the hasher starts over afterwards.
  Bytes Finish();
  std::string FinishHex() { return HexEncode(Finish()); }

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

}  // namespace lorvane::crypto
