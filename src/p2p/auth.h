#pragma once

#include <grpcpp/server_context.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/types.h"
#include "p2p/tls.h"
#include "state/db.h"

namespace lorvane::p2p {

// What callers' certificates say, parsed once per certificate: a peer presents the same one on
// every call of a connection, and parsing it costs more than the rest of a small call's
// identification. Thread-safe.
class CertificateCache {
 public:
  std::optional<CertificateInfo> Find(const std::string& pem);
  void Add(const std::string& pem, const CertificateInfo& info);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, CertificateInfo> parsed_;  // guarded by mu_
};

// The Common Name and key of the first certificate the caller presented, parsed once per
// certificate with a `cache`. Errors: "no peer information in context", "unexpected auth info
// type", "no client certificate found", "client certificate missing CommonName (PeerID)".
Result<CertificateInfo> CallerCertificate(const grpc::ServerContext& context,
                                          CertificateCache* cache = nullptr);

// The caller's PeerID: the Common Name of its certificate (errors as CallerCertificate).
Result<core::PeerID> ExtractPeerIDFromContext(const grpc::ServerContext& context);

// Identifies the caller: its PeerID, provided that the certificate carries the key stored for
// that device at pairing, when one is stored ("identity mismatch" otherwise). A device without
// a stored key keeps its identity. A failure to read the stored key fails too.
Result<core::PeerID> IdentifyCaller(const grpc::ServerContext& context, state::DB& db,
                                    CertificateCache* cache = nullptr);

// The caller's host: its transport address without the port ("127.0.0.1", "::1"); an IPv4
// address mapped into IPv6 is given in its IPv4 form. Empty without peer information.
std::string ExtractRemoteAddress(const grpc::ServerContext& context);

// The host part of a gRPC peer text such as "ipv4:10.0.0.2:50051" or "ipv6:[::1]:50051"; the
// text after the scheme when it has no port.
std::string HostFromPeer(const std::string& peer);

}  // namespace lorvane::p2p
