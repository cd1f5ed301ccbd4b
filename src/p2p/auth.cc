/*
 * Works out which device is calling from the TLS state of a gRPC call, and at which address. The
 * PEM text of the client certificate is read from the auth context, parsed directly or through a
 * CertificateCache, and its Common Name becomes the PeerID; IdentifyCaller then compares the
 * certificate's key with the one in the database. The address helpers work separately, on the peer
 * string alone, and prove nothing about identity.
 */
#include "p2p/auth.h"

#include <grpc/grpc_security_constants.h>

#include <cstdio>

namespace lorvane::p2p {
namespace {

std::string firstProperty(const grpc::AuthContext& auth, const char* name) {
  auto values = auth.FindPropertyValues(name);
  if (values.empty()) return {};
  return std::string(values.front().data(), values.front().size());
}

// Turns "%5B" into "[", so a peer text with escaped brackets can be split like a plain one. A
// percent sign without two characters after it is copied as it stands.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int value = 0;
      if (std::sscanf(text.c_str() + i + 1, "%2x", &value) == 1) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<CertificateInfo> CertificateCache::Find(const std::string& pem) {
  std::lock_guard lock(mu_);
  auto it = parsed_.find(pem);
  if (it == parsed_.end()) return std::nullopt;
  // Returns a copy, so the result outlives a clear() by another thread.
  return it->second;
}

void CertificateCache::Add(const std::string& pem, const CertificateInfo& info) {
  // Paired devices are few; anything beyond them (strangers trying) starts the set over.
  constexpr size_t kMaxKept = 64;
  std::lock_guard lock(mu_);
  // With 64 entries held, the next Add empties the map and leaves one entry.
  if (parsed_.size() >= kMaxKept) parsed_.clear();
  // Two threads can miss on the same certificate and both parse it; emplace then keeps the first
  // entry.
  parsed_.emplace(pem, info);
}

Result<CertificateInfo> CallerCertificate(const grpc::ServerContext& context,
                                          CertificateCache* cache) {
  auto auth = context.auth_context();
  if (!auth || context.peer().empty()) return Error::Invalid("no peer information in context");
  const std::string type = firstProperty(*auth, GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  if (type != GRPC_TLS_TRANSPORT_SECURITY_TYPE && type != GRPC_SSL_TRANSPORT_SECURITY_TYPE) {
    return Error::Invalid("unexpected auth info type");
  }
  const std::string pem = firstProperty(*auth, GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pem.empty()) return Error::Invalid("no client certificate found");
  std::optional<CertificateInfo> info;
  if (cache != nullptr) info = cache->Find(pem);
  if (!info) {
    auto inspected = InspectCertificate(pem);
    if (!inspected) return Error::Invalid("no client certificate found");
    info = std::move(inspected).value();
    // Only certificates that parsed are kept, so a malformed one is inspected again on each call.
    if (cache != nullptr) cache->Add(pem, *info);
  }
  // Checked after the lookup, so a cached certificate without a name is refused as well.
  if (info->common_name.empty()) {
    return Error::Invalid("client certificate missing CommonName (PeerID)");
  }
  return *info;
}

Result<core::PeerID> ExtractPeerIDFromContext(const grpc::ServerContext& context) {
  auto info = CallerCertificate(context);
  if (!info) return info.error();
  return info->common_name;
}

Result<core::PeerID> IdentifyCaller(const grpc::ServerContext& context, state::DB& db,
                                    CertificateCache* cache) {
  auto info = CallerCertificate(context, cache);
  if (!info) return info.error();
  auto stored = db.DevicePublicKey(info->common_name);
  // Not knowing the stored key must not let a certificate with the wrong key through.
  if (!stored) return stored.error().Wrap("failed to read stored public key");
  if (!stored->empty() && *stored != info->public_key) {
    return Error(ErrorCode::kPermissionDenied, "identity mismatch");
  }
  return info->common_name;
}

// Example: "ipv6:%5B::1%5D:50051" loses its scheme, decodes to "[::1]:50051" and gives "::1".
std::string HostFromPeer(const std::string& peer) {
  std::string addr = peer;
  if (auto colon = addr.find(':'); colon != std::string::npos) {
    const std::string scheme = addr.substr(0, colon);
    if (scheme == "ipv4" || scheme == "ipv6" || scheme == "unix" || scheme == "unix-abstract") {
      addr = addr.substr(colon + 1);
    }
  }
  addr = percentDecode(addr);
  std::string host;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return addr;
    }
    host = addr.substr(1, close - 1);
  } else {
    auto colon = addr.rfind(':');
    // No port, or several colons without brackets: not splittable into host and port.
    if (colon == std::string::npos || addr.find(':') != colon) return addr;
    host = addr.substr(0, colon);
  }
  constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && host.compare(0, kMapped.size(), kMapped) == 0 &&
      host.find('.') != std::string::npos) {
    host = host.substr(kMapped.size());
  }
  return host;
}

std::string ExtractRemoteAddress(const grpc::ServerContext& context) {
  const std::string peer = context.peer();
  if (peer.empty()) return {};
  return HostFromPeer(peer);
}

}  // namespace lorvane::p2p
