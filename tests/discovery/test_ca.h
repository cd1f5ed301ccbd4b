#pragma once

// A certificate authority made for one test, and the server certificates it issues, so that TLS
// clients can be tested with verification on: trust the authority's certificate file, and the
// server's certificate is checked exactly as a public one would be.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/certificate.h"

namespace lorvane::discovery::testing {

class TestCa {
 public:
  // A new self-signed authority named `name`, with an Ed25519 key.
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The authority's certificate, to trust.
  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate whose alternative names are `names` (an IP address or a DNS name
  // each), signed by this authority, with its private key.
  crypto::TlsCertificate Issue(const std::vector<std::string>& names);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
  int64_t serial_ = 1;
};

}  // namespace lorvane::discovery::testing
