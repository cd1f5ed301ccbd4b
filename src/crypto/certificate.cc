/*
 * Builds a self-signed Ed25519 certificate and returns it with its private key as PEM text.
 * GenerateTLSCertificate runs the steps in order: signingKey turns the keypair into an OpenSSL key
 * and checks it, buildCertificate fills and signs the certificate, and two encoders write the
 * texts through memory BIOs. The first failure ends the run, and its error is wrapped with the
 * step it belongs to.
 */
#include "crypto/certificate.h"

#include <fmt/format.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>

#include "crypto/openssl_util.h"

namespace lorvane::crypto {
namespace {

// The signing key, checked against the keypair's public half: a certificate whose subject key
// is not the key that signed it would fail its own signature check at every peer.
Result<EvpPkeyPtr> signingKey(const Keypair& keypair) {
  if (keypair.public_key.size() != kPublicKeySize) {
    return Error::Invalid(fmt::format("invalid public key length {}", keypair.public_key.size()));
  }
  // The OpenSSL key is made from the seed alone, so the public key derived from it below is
  // independent of both stored copies. The one in `public_key` is compared; the one in the last 32
  // bytes of `private_key` is not looked at.
  auto key = PrivateKeyToEvp(keypair);
  if (!key) return key.error();
  Bytes derived(kPublicKeySize);
  size_t length = derived.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), derived.data(), &length) != 1) {
    return OpenSslError("cannot derive public key");
  }
  if (derived != keypair.public_key) {
    return Error::Invalid("private key does not match public key");
  }
  return key;
}

// Adds an extension from its decoded value. X509_add1_ext_i2d encodes only what it is given,
// so no key identifier or other extension is added behind our back.
Status addExtension(X509* cert, int nid, void* value, bool critical) {
  // The value is encoded into the certificate, so the caller still owns and frees it.
  // X509V3_ADD_DEFAULT makes adding an extension that is already present an error instead of a
  // replacement.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSslError(fmt::format("cannot add extension {}", OBJ_nid2sn(nid)));
  }
  return OkStatus();
}

// Fills in the fields and signs last, because the signature covers everything set before it; a
// field changed after signing would invalidate the certificate. `key` is both the subject key and
// the signer, and stays owned by the caller.
Result<X509Ptr> buildCertificate(EVP_PKEY* key, std::string_view common_name) {
  if (common_name.empty()) return Error::Invalid("empty common name");
  // OpenSSL takes the length as an int, so a larger size must not reach the cast below.
  if (common_name.size() > static_cast<size_t>(INT_MAX)) {
    return Error::Invalid("common name too long");
  }
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("cannot allocate certificate");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1) {
    return OpenSslError("cannot set version or serial number");
  }

  // `name` points into the certificate and must not be freed. The issuer is set from it only after
  // the common name is in place, since X509_set_issuer_name copies the name as it stands at that
  // moment.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return OpenSslError("cannot set subject");
  }

  // Both bounds come from one reading of the clock.
  const time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, kCertificateValidityDays, 0) == nullptr) {
    return OpenSslError("cannot set validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return OpenSslError("cannot set public key");

  Asn1BitStringPtr key_usage(ASN1_BIT_STRING_new());
  // Bit 0 is the most significant bit of the first byte, so bits 0 and 2 together give 0xA0.
  if (!key_usage || ASN1_BIT_STRING_set_bit(key_usage.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(key_usage.get(), 2, 1) != 1) {                // keyEncipherment
    return OpenSslError("cannot build key usage");
  }
  LORVANE_RETURN_IF_ERROR(addExtension(cert.get(), NID_key_usage, key_usage.get(), true));

  ExtendedKeyUsagePtr extended_usage(sk_ASN1_OBJECT_new_null());
  // A push returns the new element count, so zero or less means failure. The objects come from
  // OpenSSL's static table, which freeing the stack leaves intact.
  if (!extended_usage ||
      sk_ASN1_OBJECT_push(extended_usage.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
      sk_ASN1_OBJECT_push(extended_usage.get(), OBJ_nid2obj(NID_client_auth)) <= 0) {
    return OpenSslError("cannot build extended key usage");
  }
  LORVANE_RETURN_IF_ERROR(addExtension(cert.get(), NID_ext_key_usage, extended_usage.get(), false));

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return OpenSslError("cannot build basic constraints");
  // An end-entity certificate: it may not issue others. The extension is marked critical, so a
  // verifier that does not understand it must reject the certificate.
  constraints->ca = 0;
  LORVANE_RETURN_IF_ERROR(addExtension(cert.get(), NID_basic_constraints, constraints.get(), true));

  // Ed25519 signs the message itself, so no digest is named.
  if (X509_sign(cert.get(), key, nullptr) <= 0) return OpenSslError("cannot sign certificate");
  return cert;
}

Result<std::string> certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return OpenSslError("cannot encode certificate");
  }
  return BioToString(bio.get());
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the PKCS #8 block is written unencrypted, so the returned
  // text is as secret as the key itself.
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("cannot encode PKCS #8 key");
  }
  return BioToString(bio.get());
}

}  // namespace

Result<TlsCertificate> GenerateTLSCertificate(const Keypair& keypair,
                                              std::string_view common_name) {
  auto key = signingKey(keypair);
  if (!key) return key.error().Wrap("failed to create certificate");
  auto cert = buildCertificate(key->get(), common_name);
  if (!cert) return cert.error().Wrap("failed to create certificate");
  auto cert_pem = certificatePem(cert->get());
  if (!cert_pem) return cert_pem.error().Wrap("failed to create certificate");
  auto key_pem = privateKeyPem(key->get());
  // This step has its own prefix, so a caller can tell a key encoding failure from a certificate
  // failure.
  if (!key_pem) return key_pem.error().Wrap("failed to marshal private key");
  return TlsCertificate{std::move(cert_pem).value(), std::move(key_pem).value()};
}

}  // namespace lorvane::crypto
