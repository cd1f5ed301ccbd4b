/*
 * Hashes and checks passwords with bcrypt through the crypt library. Both directions apply the
 * same length and NUL test first, so a password that could not be hashed cannot match either.
 */
#include "api/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

namespace lorvane::api {
bool AcceptablePassword(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (!AcceptablePassword(password)) return Error::Invalid("password length exceeds 72 bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null pointer with length 0 makes the library draw the salt's random bytes from the operating
  // system.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Error(ErrorCode::kCrypto, "failed to make a bcrypt salt");
  }
  // crypt_data is tens of kilobytes, so it lives on the heap, not on a request thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* hashed = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // Some failures are reported as a string starting with '*', which must not be stored as a hash.
  if (hashed == nullptr || hashed[0] == '*') {
    return Error(ErrorCode::kCrypto, "bcrypt hashing failed");
  }
  return std::string(hashed);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (!AcceptablePassword(password) || hash.find('\0') != std::string_view::npos) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  std::string setting(hash);
  // The stored hash doubles as the setting, because it begins with the variant, cost and salt
  // needed to repeat the computation.
  const char* hashed = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (hashed == nullptr || hashed[0] == '*') return false;
  std::string_view computed(hashed);
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace lorvane::api
