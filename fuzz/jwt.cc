// Dashboard tokens from the Authorization header or cookie. An input without a NUL byte is the
// token as sent; with one, it is a header and claims text that the harness signs with the
// node's secret, so that the claims checks behind the signature are reached too.

#include "api/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace lorvane;

namespace {

constexpr std::string_view kSecret = "0b8a6f0e-7c55-4d3c-9a43-2f1b5d9c7e21";

std::string Sign(std::string_view signing_input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
       &length);
  return api::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string token(input);
  if (size_t split = input.find('\0'); split != input.npos) {
    token = api::Base64UrlEncode(input.substr(0, split)) + "." +
            api::Base64UrlEncode(input.substr(split + 1));
    token += "." + Sign(token);
  }
  const core::Time now = core::FromUnixSeconds(1'800'000'000);
  auto claims = api::VerifyHS256(token, kSecret, now);
  if (claims && !claims->is_object()) std::abort();
  return 0;
}
