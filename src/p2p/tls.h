#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"

namespace lorvane::p2p {

// This node's TLS identity: its self-signed certificate and private key as PEM texts. The same
// pair is presented as server and as client certificate.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// Reads the two PEM files and checks that they parse and belong together, so that a broken
// identity fails here and not at the first handshake.
Result<TlsIdentity> LoadTlsIdentity(const std::filesystem::path& cert_path,
                                    const std::filesystem::path& key_path);
// Checks PEM texts held in memory the same way.
Result<TlsIdentity> MakeTlsIdentity(std::string cert_pem, std::string key_pem);

// What a certificate says about its holder.
struct CertificateInfo {
  std::string common_name;  // the subject's Common Name; empty when it has none
  std::string public_key;   // standard base64 of the raw Ed25519 key; empty for other key types
};

// Parses the first certificate of a PEM text.
Result<CertificateInfo> InspectCertificate(std::string_view pem);

// Server side: presents `identity`, requires a client certificate without checking it against
// any authority (the caller is identified per call), TLS 1.3 being enforced by the listener.
std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const TlsIdentity& identity);

// Client side: presents `identity`, skips chain and host-name verification and accepts the
// server only if `verifier` does.
std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(
    const TlsIdentity& identity, std::shared_ptr<grpc::experimental::CertificateVerifier> verifier);

// The check a client applies to the server it dialled: the first certificate's Common Name must
// be `expected_peer_id` (unless that is empty) and, when `db` is given and stores a key for that
// device, the certificate must carry that key. `db`, when given, must outlive the verifier.
// Failures: "no peer certificate presented", "failed to parse peer certificate: …",
// "certificate CommonName (%s) does not match expected Peer ID (%s)", "certificate public key
// does not match the key stored for %s".
std::shared_ptr<grpc::experimental::CertificateVerifier> VerifyCertificateCallback(
    const core::PeerID& expected_peer_id, state::DB* db);

// The check above as a plain function, for callers that have the PEM in hand.
Status VerifyPeerCertificate(std::string_view pem, const core::PeerID& expected_peer_id,
                             state::DB* db);

}  // namespace lorvane::p2p
