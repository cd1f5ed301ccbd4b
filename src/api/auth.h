#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "config/config.h"
#include "core/error.h"
#include "core/types.h"

namespace lorvane::api {

// Lifetime of a token issued by Login.
inline constexpr std::chrono::hours kTokenLifetime{24};

// True for addresses of this host's loopback interface: 127.0.0.0/8, ::1 and their
// IPv4-mapped forms.
bool IsLoopbackAddress(std::string_view ip);

// The token taken from a request: the Authorization header without its "Bearer " prefix (a
// header without the prefix is taken whole), else the `token` query parameter.
std::string ExtractToken(const HttpRequest& request);

// Login, the token check and the settings endpoint. The configuration is shared with the whole
// node: every read and write here goes through config::Snapshot / config::Update.
class AuthHandler {
 public:
  // Registers or removes start on boot; its failure never fails a request.
  using StartOnBootFn = std::function<Status(bool enabled)>;
  using Clock = std::function<core::Time()>;

  // `cfg` must outlive the handler; settings are saved to `config_path`.
  AuthHandler(config::Config& cfg, std::filesystem::path config_path, StartOnBootFn start_on_boot,
              Clock now = {});

  // The token check: nullopt when the request carries a valid token, else 401 "Unauthorized".
  // The signing secret is read from the configuration at every call.
  std::optional<HttpResponse> Middleware(const HttpRequest& request) const;
  bool Authorized(const HttpRequest& request) const { return !Middleware(request).has_value(); }

  // POST /api/login. While no password is set, the empty password logs in only from a loopback
  // client; a client from elsewhere is told to set a password on the device first.
  HttpResponse Login(HttpRequest& request);
  // POST /api/settings.
  HttpResponse UpdateSettings(HttpRequest& request);

 private:
  core::Time now() const;

  config::Config& cfg_;
  const std::filesystem::path config_path_;
  const StartOnBootFn start_on_boot_;
  const Clock now_;
  // Orders whole settings updates, so that saves land in the order the changes were made.
  std::mutex settings_mu_;
};

}  // namespace lorvane::api
