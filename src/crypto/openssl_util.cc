/*
 * Bridges OpenSSL and the program's own types: queued library errors become one Error, memory BIOs
 * become strings and a raw keypair becomes an OpenSSL key. OpenSslError empties the error queue,
 * so one call per failure gets the reason.
 */
#include "crypto/openssl_util.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace lorvane::crypto {
namespace {

std::string drainErrorQueue() {
  std::string reason;
  // The earliest entry names the operation that failed first; later ones are follow-ups.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    // Some codes have no reason text; the number in hex stands in for it.
    reason = text != nullptr ? text : fmt::format("error {:#x}", code);
  }
  // Entries left behind would be reported as the reason of the next, unrelated failure.
  ERR_clear_error();
  return reason;
}

}  // namespace

Error OpenSslError(std::string_view what) {
  std::string reason = drainErrorQueue();
  if (reason.empty()) return Error(ErrorCode::kCrypto, std::string(what));
  return Error(ErrorCode::kCrypto, fmt::format("{}: {}", what, reason));
}

void DieOnOpenSslFailure(std::string_view what) {
  std::string message = OpenSslError(what).message();
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::abort();
}

std::string BioToString(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees the BIO.
  long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(size));
}

Result<EvpPkeyPtr> PrivateKeyToEvp(const Keypair& keypair) {
  if (keypair.private_key.size() != kPrivateKeySize) {
    return Error::Invalid(fmt::format("invalid private key length {}", keypair.private_key.size()));
  }
  // Only the first 32 of the 64 bytes, the seed, go in; OpenSSL derives the public key itself.
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keypair.private_key.data(),
                                              kSeedSize));
  if (!key) return OpenSslError("invalid Ed25519 private key");
  return key;
}

}  // namespace lorvane::crypto
