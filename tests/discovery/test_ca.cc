/*
 * Makes an Ed25519 certificate authority in memory and signs server certificates with it, handing
 * out certificates and keys as PEM text. The constructor and Issue both go through Build, which
 * picks the authority or the server form by whether an issuer is given. Both take serials from one
 * counter, so the authority has 1 and the first issued certificate 2. A failed step throws through
 * Check. The counter has no lock, so calls to Issue on one object must not overlap.
 */
#include "test_ca.h"

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "crypto/openssl_util.h"

namespace lorvane::discovery::testing {
namespace {

using crypto::BioPtr;
using crypto::EvpPkeyPtr;
using crypto::X509Ptr;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(crypto::OpenSslError(what).message());
}

EvpPkeyPtr NewKey() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Check(key != nullptr, "cannot generate key");
  return key;
}

// Adds an extension written in OpenSSL's configuration syntax ("critical,CA:TRUE").
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // "hash" is computed from the subject's public key and "keyid" from the issuer's key identifier,
  // so Build must set the key before it adds extensions.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "cannot build extension");
  // OpenSSL stores a copy, so ext is still owned here and is freed before the check that may
  // throw.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  Check(added == 1, "cannot add extension");
}

// A certificate for `subject_key` named `cn`, signed by `issuer_key`: a server certificate with
// the alternative names `alt` ("IP:...,DNS:..."), or a self-signed authority when `issuer` is
// null.
X509Ptr Build(const std::string& cn, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
              int64_t serial, const std::string& alt = "") {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "cannot allocate certificate");
  Check(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), serial) == 1,
        "cannot set serial");
  // This points into the certificate and is not a copy: adding the entry changes the certificate
  // itself, and the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1,
        "cannot set subject");
  // An authority names itself as issuer, which is why the common name has to be in place first.
  Check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1,
        "cannot set issuer");
  // Valid from an hour ago, so that a clock a little behind still accepts it.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr,
        "cannot set validity");
  Check(X509_set_pubkey(cert.get(), subject_key) == 1, "cannot set public key");
  X509* signer = issuer ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!alt.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, alt);
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // Ed25519 signs the message itself: no digest.
  Check(X509_sign(cert.get(), issuer_key, nullptr) > 0, "cannot sign certificate");
  // The signature covers every field set above, so the certificate must not be changed from here
  // on.
  return cert;
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "cannot encode certificate");
  return crypto::BioToString(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so reading it takes no passphrase.
  Check(bio && PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
        "cannot encode key");
  return crypto::BioToString(bio.get());
}

}  // namespace

struct TestCa::Keys {
  EvpPkeyPtr key;
  X509Ptr cert;
};

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = NewKey();
  keys_->cert = Build(name, keys_->key.get(), nullptr, keys_->key.get(), serial_++);
  cert_pem_ = CertPem(keys_->cert.get());
}

// Defined here, where Keys is complete, because unique_ptr needs the full type to delete it.
TestCa::~TestCa() = default;

crypto::TlsCertificate TestCa::Issue(const std::vector<std::string>& names) {
  EvpPkeyPtr key = NewKey();
  std::string alt;
  for (const std::string& n : names) {
    // Sixteen bytes hold an IPv6 address; only whether the name parses matters, and the bytes are
    // dropped.
    unsigned char ip[16];
    const bool is_ip =
        inet_pton(AF_INET, n.c_str(), ip) == 1 || inet_pton(AF_INET6, n.c_str(), ip) == 1;
    alt += (alt.empty() ? "" : ",") + std::string(is_ip ? "IP:" : "DNS:") + n;
  }
  X509Ptr cert = Build(names.empty() ? "server" : names.front(), key.get(), keys_->cert.get(),
                       keys_->key.get(), serial_++, alt);
  return {CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace lorvane::discovery::testing
