#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/keys.h"

namespace lorvane::crypto {

inline constexpr int kCertificateValidityDays = 3650;

// A TLS identity as PEM texts: one "CERTIFICATE" block and one "PRIVATE KEY" (PKCS #8) block.
struct TlsCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed X.509 v3 certificate for `keypair` with `common_name` as the only subject and
// issuer attribute: serial 1, valid from now for 3650 days, Ed25519 signature, critical key
// usage (digital signature, key encipherment), extended key usage server then client
// authentication, critical basic constraints without CA; no key identifiers, no alternative
// names. Errors: "failed to create certificate: ..." (also when the halves of the keypair do not
// belong together) and "failed to marshal private key: ...".
Result<TlsCertificate> GenerateTLSCertificate(const Keypair& keypair, std::string_view common_name);

}  // namespace lorvane::crypto
