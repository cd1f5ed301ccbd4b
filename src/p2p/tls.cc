#include "p2p/tls.h"

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/files.h"
#include "crypto/encoding.h"
#include "crypto/openssl_util.h"
#include "util/tsan_annotations.h"

namespace lorvane::p2p {
namespace {

using crypto::BioPtr;
using crypto::EvpPkeyPtr;
using crypto::X509Ptr;

// OpenSSL's cleanup at exit deletes its per-thread state keys while the RPC library's threads
// may still be running: one that ends after it loses its error state for good. Nothing needs
// that cleanup at exit, so it is not registered (this runs before anything else uses OpenSSL).
[[maybe_unused]] const bool kOpenSslWithoutExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

Result<X509Ptr> parseCertificate(std::string_view pem) {
  // The buffer is a view of `pem`, not a copy, which is enough because parsing ends before this
  // function returns. Only the first certificate in the text is read.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return crypto::OpenSslError("cannot allocate buffer");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return crypto::OpenSslError("x509: malformed certificate");
  return cert;
}

// Returns the first CommonName of the subject, or an empty string when there is none or it cannot
// be converted. The name and entry pointers belong to `cert`; only the UTF-8 buffer is freed here.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return {};
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (data == nullptr) return {};
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  // Built with the explicit length, so a zero byte inside the name is kept: "alice", a zero byte
  // and "x" give 7 characters and do not compare equal to "alice".
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

std::string rawPublicKeyBase64(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // Other key types give an empty string, which cannot equal a stored key that is not empty.
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return {};
  crypto::Bytes raw(crypto::kPublicKeySize);
  size_t length = raw.size();
  // `length` goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1) return {};
  raw.resize(length);
  return crypto::Base64Encode(raw);
}

// Made by the thread that dials; the RPC library calls it and destroys it on its own threads,
// each step ordered after the one before by the library's locks and reference counts, which
// ThreadSanitizer does not see: the annotations state that order.
class PeerCertificateVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  // Use Make; Create, which it calls, needs the constructor public. `made` receives `this`.
  PeerCertificateVerifier(core::PeerID expected, state::DB* db, PeerCertificateVerifier** made)
      : expected_(std::move(expected)), db_(db) {
    *made = this;
  }
  static std::shared_ptr<grpc::experimental::CertificateVerifier> Make(core::PeerID expected,
                                                                       state::DB* db) {
    PeerCertificateVerifier* made = nullptr;
    auto verifier = Create<PeerCertificateVerifier>(std::move(expected), db, &made);
    // Create still reads the object after constructing it; the library takes it over later.
    util::HappensBefore(made);
    return verifier;
  }
  ~PeerCertificateVerifier() override { util::HappensAfter(this); }

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)> /*callback*/, grpc::Status* sync_status) override {
    util::HappensAfter(this);
    const grpc::string_ref pem = request->peer_cert();
    Status verdict =
        VerifyPeerCertificate(std::string_view(pem.data(), pem.size()), expected_, db_);
    util::HappensBefore(this);
    *sync_status = verdict
                       ? grpc::Status::OK
                       : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, verdict.error().message());
    return true;  // answered synchronously
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}

 private:
  const core::PeerID expected_;
  state::DB* const db_;
};

}  // namespace

// Parses both texts only to check them and keeps the PEM, which is what the credentials take. A
// broken or mismatched pair thus fails at load time and not at the first handshake.
Result<TlsIdentity> MakeTlsIdentity(std::string cert_pem, std::string key_pem) {
  auto cert = parseCertificate(cert_pem);
  if (!cert) return cert.error();
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return crypto::OpenSslError("cannot allocate buffer");
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return crypto::OpenSslError("tls: failed to parse private key");
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    // The failed comparison leaves an entry in OpenSSL's per-thread error queue; left there, it
    // could be taken for the cause of a later, unrelated failure.
    ERR_clear_error();
    return Error::Invalid("tls: private key does not match public key");
  }
  return TlsIdentity{std::move(cert_pem), std::move(key_pem)};
}

Result<TlsIdentity> LoadTlsIdentity(const std::filesystem::path& cert_path,
                                    const std::filesystem::path& key_path) {
  auto cert = config::ReadWholeFile(cert_path);
  if (!cert) return cert.error();
  auto key = config::ReadWholeFile(key_path);
  if (!key) return key.error();
  return MakeTlsIdentity(std::move(cert).value(), std::move(key).value());
}

// Only unreadable PEM is an error. A certificate without a CommonName or with a key that is not
// Ed25519 succeeds with that field empty.
Result<CertificateInfo> InspectCertificate(std::string_view pem) {
  auto cert = parseCertificate(pem);
  if (!cert) return cert.error();
  return CertificateInfo{commonName(cert->get()), rawPublicKeyBase64(cert->get())};
}

std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const TlsIdentity& identity) {
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      std::vector<grpc::experimental::IdentityKeyCertPair>{{identity.key_pem, identity.cert_pem}});
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  // The provider's key pair is used only if it is watched; without this the server would have no
  // certificate to present.
  options.watch_identity_key_cert_pairs();
  // A client must present some certificate or the handshake fails, so that there is one to
  // identify the caller by.
  options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  // Callers are identified per call from their certificate, so the handshake accepts any.
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(
    const TlsIdentity& identity,
    std::shared_ptr<grpc::experimental::CertificateVerifier> verifier) {
  // Our own certificate doubles as the root store: chain verification is off, and this keeps
  // the library from loading the system's roots for nothing.
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      identity.cert_pem,
      std::vector<grpc::experimental::IdentityKeyCertPair>{{identity.key_pem, identity.cert_pem}});
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(false);
  // The certificate carries a peer id, not a host name, so comparing it with the dialled address
  // would fail. With the built-in checks off, `verifier` alone decides whether the server is the
  // expected peer.
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::move(verifier));
  return grpc::experimental::TlsCredentials(options);
}

Status VerifyPeerCertificate(std::string_view pem, const core::PeerID& expected_peer_id,
                             state::DB* db) {
  if (pem.empty()) return Error::Invalid("no peer certificate presented");
  auto info = InspectCertificate(pem);
  if (!info) return info.error().Wrap("failed to parse peer certificate");
  // An empty expected id skips the name check.
  if (!expected_peer_id.empty() && info->common_name != expected_peer_id) {
    return Error::Invalid(
        fmt::format("certificate CommonName ({}) does not match expected Peer ID ({})",
                    info->common_name, expected_peer_id));
  }
  if (db != nullptr) {
    auto stored = db->DevicePublicKey(expected_peer_id);
    if (!stored) return stored.error().Wrap("failed to read stored public key");
    // With no key stored, the name alone decides. Once there is one, a certificate with the right
    // CommonName but another key is refused, and so is any certificate when the stored key cannot
    // be read.
    if (!stored->empty() && *stored != info->public_key) {
      return Error::Invalid(fmt::format(
          "certificate public key does not match the key stored for {}", expected_peer_id));
    }
  }
  return OkStatus();
}

std::shared_ptr<grpc::experimental::CertificateVerifier> VerifyCertificateCallback(
    const core::PeerID& expected_peer_id, state::DB* db) {
  return PeerCertificateVerifier::Make(expected_peer_id, db);
}

}  // namespace lorvane::p2p
