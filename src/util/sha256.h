#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace lorvane::util {

inline constexpr std::size_t kSha256Size = 32;
// Read size for whole-file hashing; a file is never held in memory whole.
inline constexpr std::size_t kHashBufferSize = 1 << 20;

// Incremental SHA-256 (OpenSSL EVP). Update any number of times, then Final; the hasher starts
// over afterwards (Reset does that at any time). Not thread-safe; one hasher per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  void Update(std::span<const uint8_t> data) { Update(data.data(), data.size()); }
  std::array<uint8_t, kSha256Size> Final();
  // Final as 64 lowercase hexadecimal characters.
  std::string FinalHex();
  void Reset();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// Lowercase hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);

// Lowercase hex SHA-256 of a byte string (64 characters).
std::string Sha256Hex(std::string_view data);
inline std::string Sha256Hex(std::span<const uint8_t> data) {
  return Sha256Hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Lowercase hex SHA-256 of a regular file's whole content, read in chunks of at most
// kHashBufferSize. Open and read errors are returned ("open <path>: <reason>"); anything that is
// not a regular file (a FIFO, a device) is refused instead of being read.
Result<std::string> HashFile(const std::filesystem::path& path);

}  // namespace lorvane::util
