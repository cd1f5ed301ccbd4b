#pragma once

// RAII handles and error helpers for OpenSSL. Only code that links OpenSSL itself includes this
// header; the other crypto headers keep OpenSSL types out of their interfaces.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/keys.h"

namespace lorvane::crypto {

template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, CFree<&BIO_free_all>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CFree<&EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CFree<&EVP_PKEY_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, CFree<&EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, CFree<&X509_free>>;
using Asn1BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, CFree<&ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, CFree<&BASIC_CONSTRAINTS_free>>;
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, CFree<&EXTENDED_KEY_USAGE_free>>;

// Drains this thread's OpenSSL error queue into an Error with code kCrypto: "<what>: <reason>",
// or just "<what>" when OpenSSL recorded no reason.
Error OpenSslError(std::string_view what);

// For failures that only a broken library can cause (hashing with the default provider):
// prints `what` with OpenSSL's reason and aborts, as running out of memory would.
[[noreturn]] void DieOnOpenSslFailure(std::string_view what);

// The whole content of a memory BIO.
std::string BioToString(BIO* bio);

// The Ed25519 private key of `keypair` (from its 32-byte seed), refused when the private key is
// not 64 bytes long.
Result<EvpPkeyPtr> PrivateKeyToEvp(const Keypair& keypair);

}  // namespace lorvane::crypto
