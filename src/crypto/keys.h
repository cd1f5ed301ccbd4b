#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lorvane::crypto {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kSignatureSize = 64;

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The device's Ed25519 keypair. It serves as the discovery login key and as the key of the
// device's TLS certificate. The keys are held as given; a key of the wrong size is refused
// where it is used. Stateless and safe to use from any thread.
struct Keypair {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 64 bytes: the 32-byte seed, then the public key

  // Standard base64 with padding (44 and 88 characters for well-sized keys).
  std::string PublicKeyString() const;
  std::string PrivateKeyString() const;

  // The 64-byte pure Ed25519 signature of `message` (no pre-hash, no context). Fails when the
  // private key is not 64 bytes long.
  Result<Bytes> Sign(std::span<const uint8_t> message) const;
  Result<Bytes> Sign(std::string_view message) const { return Sign(AsBytes(message)); }

  // True only for a valid pure Ed25519 signature of `message` under `public_key`; false for
  // anything else, including a public key or signature of the wrong length.
  bool Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;
  bool Verify(std::string_view message, std::span<const uint8_t> signature) const {
    return Verify(AsBytes(message), signature);
  }

  bool operator==(const Keypair&) const = default;
};

// A new keypair from the system's secure random source, or "failed to generate keypair: ...".
Result<Keypair> GenerateKeypair();

// Decodes the two base64 texts (the public key first). Errors: "failed to decode public key: ..."
// and "failed to decode private key: ...", also when a key decodes to other than 32 (public) or
// 64 (private) bytes ("invalid key length 31").
Result<Keypair> LoadKeypair(std::string_view public_key_base64,
                            std::string_view private_key_base64);

}  // namespace lorvane::crypto
