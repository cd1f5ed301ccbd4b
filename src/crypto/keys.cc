/*
 * Creates, loads and uses Ed25519 keypairs held as raw bytes. Each signing or verifying call
 * builds a fresh OpenSSL key and context from those bytes, so calls share no state. Keys enter
 * through GenerateKeypair, which exports them from OpenSSL, or through LoadKeypair, which decodes
 * base64 and checks the lengths.
 */
#include "crypto/keys.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/openssl_util.h"

namespace lorvane::crypto {
namespace {

// OpenSSL reads no bytes of an empty message, but never hand it a null pointer.
const uint8_t* dataOrEmpty(std::span<const uint8_t> bytes) {
  // Static, so the returned pointer stays valid after the call.
  static const uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

Result<Bytes> decodeKey(std::string_view text, size_t want_size) {
  auto decoded = Base64Decode(text);
  if (!decoded) return decoded.error();
  // Base64 that decodes without error can still have the wrong length, and later code copies or
  // reads fixed sizes from these buffers.
  if (decoded->size() != want_size) {
    return Error::Invalid(fmt::format("invalid key length {}", decoded->size()));
  }
  return decoded;
}

}  // namespace

std::string Keypair::PublicKeyString() const { return Base64Encode(public_key); }

std::string Keypair::PrivateKeyString() const { return Base64Encode(private_key); }

Result<Bytes> Keypair::Sign(std::span<const uint8_t> message) const {
  auto key = PrivateKeyToEvp(*this);
  if (!key) return key.error();
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. For the same reason the message is
  // signed in one EVP_DigestSign call, not fed in pieces.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return OpenSslError("failed to start signing");
  }
  Bytes signature(kSignatureSize);
  // On input this is the room in the buffer, on output the bytes written; the check below requires
  // all 64.
  size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, dataOrEmpty(message), message.size()) !=
          1 ||
      length != kSignatureSize) {
    return OpenSslError("failed to sign");
  }
  return signature;
}

bool Keypair::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  // The lengths are checked first, so a malformed key or signature is an ordinary false and never
  // reaches OpenSSL.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // The chain stops at the first failure, so a key or context that could not be created is not
  // used; such failures also count as an invalid signature.
  bool valid = key && ctx &&
               EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), dataOrEmpty(message),
                                message.size()) == 1;
  // A rejected signature leaves reasons in the queue; they must not leak into a later error.
  ERR_clear_error();
  return valid;
}

Result<Keypair> GenerateKeypair() {
  // The steps sit in a lambda so that whichever of them fails, the one Wrap below adds the common
  // prefix.
  auto generate = []() -> Result<Keypair> {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return OpenSslError("keygen init failed");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return OpenSslError("keygen failed");
    // Keygen hands over ownership through `raw`; it is wrapped at once so that the early return
    // below frees it.
    EvpPkeyPtr key(raw);

    Keypair pair;
    pair.public_key.resize(kPublicKeySize);
    pair.private_key.resize(kPrivateKeySize);
    size_t public_length = kPublicKeySize;
    // The buffer holds 64 bytes, but only the 32-byte seed is exported into it; the public key
    // fills the second half afterwards.
    size_t seed_length = kSeedSize;
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &public_length) != 1 ||
        EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &seed_length) != 1 ||
        public_length != kPublicKeySize || seed_length != kSeedSize) {
      return OpenSslError("cannot export key");
    }
    std::copy(pair.public_key.begin(), pair.public_key.end(), pair.private_key.begin() + kSeedSize);
    return pair;
  };
  auto pair = generate();
  if (!pair) return pair.error().Wrap("failed to generate keypair");
  return pair;
}

// Only the encoding and the lengths are checked. Whether the two halves belong together is tested
// later, by GenerateTLSCertificate.
Result<Keypair> LoadKeypair(std::string_view public_key_base64,
                            std::string_view private_key_base64) {
  auto public_key = decodeKey(public_key_base64, kPublicKeySize);
  if (!public_key) return public_key.error().Wrap("failed to decode public key");
  auto private_key = decodeKey(private_key_base64, kPrivateKeySize);
  if (!private_key) return private_key.error().Wrap("failed to decode private key");
  return Keypair{std::move(public_key).value(), std::move(private_key).value()};
}

}  // namespace lorvane::crypto
