/*
 * Guards the HTTP API with signed tokens and applies changes to the node's settings. Login checks
 * the password against one configuration snapshot and signs a token with the secret in it;
 * Middleware reads the secret again for each request and verifies the token against it, so a
 * changed secret ends every earlier token. UpdateSettings parses and validates the whole body,
 * applies the fields one by one to the shared configuration and then saves it once, holding a
 * mutex of its own from the first change to the save.
 */
#include "api/auth.h"

#include <arpa/inet.h>

#include <cstring>

#include "api/json_body.h"
#include "api/jwt.h"
#include "api/password.h"
#include "api/respond.h"
#include "config/guard.h"
#include "logger/logger.h"

namespace lorvane::api {
namespace {

constexpr char kNoPasswordRemote[] =
    "No password is set: set a password on the device first to log in from another device";

}  // namespace

bool IsLoopbackAddress(std::string_view ip) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, and it rejects
  // a zone suffix, so the text is copied and cut first.
  std::string text(ip);
  // An IPv6 text may carry a zone ("fe80::1%eth0").
  if (size_t pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, kLoopback6, 16) == 0) return true;
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, kMappedPrefix, 12) == 0 && v6.s6_addr[12] == 127;
  }
  // Text that parses as neither family, the empty string included, counts as a remote address.
  return false;
}

std::string ExtractToken(const HttpRequest& request) {
  std::string token = request.Header("Authorization");
  // The prefix is matched with its exact case and is 7 bytes long. A header holding nothing but
  // the prefix leaves an empty token, so the query parameter is tried next.
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (token.empty()) token = request.Query("token").value_or("");
  return token;
}

AuthHandler::AuthHandler(config::Config& cfg, std::filesystem::path config_path,
                         StartOnBootFn start_on_boot, Clock now)
    : cfg_(cfg),
      config_path_(std::move(config_path)),
      start_on_boot_(std::move(start_on_boot)),
      now_(std::move(now)) {}

core::Time AuthHandler::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::optional<HttpResponse> AuthHandler::Middleware(const HttpRequest& request) const {
  std::string token = ExtractToken(request);
  if (token.empty()) return HttpError(401, "Unauthorized");
  std::string secret;
  {
    // The lock covers only the copy of the secret; the signature is verified after it is released,
    // so other users of the configuration do not wait for it.
    std::shared_lock lock(config::ConfigMutex());
    secret = cfg_.jwt_secret;
  }
  if (!VerifyHS256(token, secret, now())) return HttpError(401, "Unauthorized");
  return std::nullopt;
}

HttpResponse AuthHandler::Login(HttpRequest& request) {
  auto body = JsonBody::Parse(request.body);
  std::string password;
  if (!body || !body->GetString("password", &password)) {
    return HttpError(400, "Invalid request body");
  }
  // Hash, device id and secret all come from this one copy, so a settings change made during the
  // login cannot mix old and new values.
  config::Config cfg = config::Snapshot(cfg_);
  if (cfg.password_hash.empty()) {
    // Without a stored hash only the empty password can pass. Any other is refused even from
    // loopback, so a client never believes that its password was checked.
    if (!password.empty()) return HttpError(401, "Invalid password");
    // A fresh node has no password and listens on every interface: only someone at the device
    // itself may log in without one.
    if (!IsLoopbackAddress(request.remote_ip)) {
      logger::Warn("API", "Refused password-less login from %s", request.remote_ip);
      return HttpError(401, kNoPasswordRemote);
    }
  } else if (!CheckPassword(password, cfg.password_hash)) {
    return HttpError(401, "Invalid password");
  }

  Json claims = Json::object();
  claims["deviceId"] = cfg.device_id;
  // The expiry is in whole Unix seconds, 86400 after the current time of the handler's clock.
  claims["exp"] = core::ToUnixSeconds(now() + kTokenLifetime);
  auto token = SignHS256(claims, cfg.jwt_secret);
  if (!token) return HttpError(500, "Internal server error");
  Json out = Json::object();
  out["token"] = *token;
  return EncodeJSON(200, out);
}

HttpResponse AuthHandler::UpdateSettings(HttpRequest& request) {
  // The fields start in a state that means "leave unchanged": empty for the device name and the
  // password, nullopt for the optional values. The discovery server needs a separate flag because
  // an empty string is a valid new value for it.
  struct Settings {
    std::string device_name;
    std::string new_password;
    std::string custom_discovery_server;
    bool custom_discovery_present = false;
    std::optional<bool> start_on_boot, start_minimized, minimize_to_tray;
    std::optional<int64_t> max_concurrent_downloads;
  } s;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("deviceName", &s.device_name) ||
      !body->GetString("newPassword", &s.new_password) ||
      !body->GetString("customDiscoveryServer", &s.custom_discovery_server,
                       &s.custom_discovery_present) ||
      !body->GetBool("startOnBoot", &s.start_on_boot) ||
      !body->GetBool("startMinimized", &s.start_minimized) ||
      !body->GetBool("minimizeToTray", &s.minimize_to_tray) ||
      !body->GetInt("maxConcurrentDownloads", &s.max_concurrent_downloads)) {
    return HttpError(400, "Invalid request body");
  }
  // Refused before anything changes: bcrypt would cut a longer password short or at a NUL.
  if (!s.new_password.empty() && !AcceptablePassword(s.new_password)) {
    return HttpError(400, "Password must be at most 72 bytes and contain no NUL character");
  }

  // Taken after all validation and held until the save has finished.
  std::lock_guard settings_lock(settings_mu_);
  if (!s.device_name.empty()) {
    config::Update(cfg_, [&](config::Config& c) { c.device_name = s.device_name; });
  }
  if (!s.new_password.empty()) {
    // Hashing takes tens of milliseconds: never under the configuration lock.
    auto hash = HashPassword(s.new_password, kBcryptCost);
    if (!hash) return HttpError(500, "Failed to hash password");
    config::Update(cfg_, [&](config::Config& c) { c.password_hash = *hash; });
  }
  // Presence decides here, not content: sending "" clears the stored server, while leaving the key
  // out keeps it.
  if (s.custom_discovery_present) {
    config::Update(
        cfg_, [&](config::Config& c) { c.custom_discovery_server = s.custom_discovery_server; });
  }
  if (s.start_on_boot) {
    config::Update(cfg_, [&](config::Config& c) { c.start_on_boot = *s.start_on_boot; });
    if (start_on_boot_) {
      if (auto registered = start_on_boot_(*s.start_on_boot); !registered) {
        logger::Warn("API", "Failed to update start on boot: %s", registered.error().message());
      }
    }
  }
  config::Update(cfg_, [&](config::Config& c) {
    if (s.start_minimized) c.start_minimized = *s.start_minimized;
    if (s.minimize_to_tray) c.minimize_to_tray = *s.minimize_to_tray;
    if (s.max_concurrent_downloads) {
      // Zero and negative limits are raised to 1: both 0 and -3 are stored as 1.
      c.max_concurrent_downloads =
          *s.max_concurrent_downloads <= 0 ? 1 : *s.max_concurrent_downloads;
    }
  });

  if (!config::Save(config_path_, config::Snapshot(cfg_))) {
    return HttpError(500, "Failed to save configuration");
  }
  HttpResponse ok;
  ok.SetHeader("Content-Type", "text/plain; charset=utf-8");
  ok.body = R"({"status":"ok"})";
  return ok;
}

}  // namespace lorvane::api
