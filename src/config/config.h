#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lorvane::config {

// The built-in discovery servers written into a new configuration (build settings).
extern const char kDefaultDiscoveryServer[];
extern const char kDefaultDiscoveryFallback[];
// The device name when the host name cannot be read.
inline constexpr char kDefaultDeviceName[] = "Lorvane Node";

// The node's configuration record, the content of config.json. One instance per process, owned
// by the node and handed to components by reference. It has no lock: only the API's settings
// handling changes it (and saves it afterwards).
struct Config {
  std::string device_id;  // the node's identity (a PeerID) and its certificate's common name
  std::string device_name;
  std::string discovery_server;         // built-in primary discovery server
  std::string custom_discovery_server;  // user-chosen server that takes precedence; may be empty
  std::vector<std::string> discovery_fallbacks;
  std::string password_hash;  // dashboard password hash; empty until one is set
  std::string jwt_secret;     // secret for signing dashboard tokens
  std::string public_key;     // base64 of the 32-byte Ed25519 public key
  std::string private_key;    // base64 of the 64-byte Ed25519 private key (seed, public key)
  std::string cert_path;      // the node's TLS certificate (PEM)
  std::string key_path;       // the private key of that certificate (PEM)
  bool start_on_boot = false;
  bool start_minimized = false;
  bool minimize_to_tray = false;
  int64_t max_concurrent_downloads = 0;  // per-peer download concurrency; at least 1 after Load

  // The custom server when set, else the built-in one.
  std::string GetEffectiveDiscoveryServer() const;
  // The servers to try, in order: the effective server (even if empty), the built-in one when a
  // custom server is set and the built-in one is not empty, then every fallback.
  std::vector<std::string> GetDiscoveryServers() const;

  bool operator==(const Config&) const = default;
};

// The record as the JSON object of the file: keys in file order, customDiscoveryServer and
// discoveryFallbacks left out when empty.
nlohmann::ordered_json ToJson(const Config& config);

// The exact text of config.json: ToJson indented by two spaces, no trailing newline, '<', '>'
// and '&' inside strings written as \u003c, \u003e and \u0026, other non-ASCII text as UTF-8
// (invalid UTF-8 becomes U+FFFD).
std::string Serialize(const Config& config);

// Reads a config.json text. Keys match without regard to letter case, unknown keys are
// ignored, absent keys and null values leave a field empty, false or zero. Malformed JSON or a
// value of the wrong type for its field is an error.
Result<Config> Parse(std::string_view text);

// Loads config.json at `path` (creating its directory), creating, repairing and completing it as
// needed, and makes sure the TLS certificate and key files exist. A corrupt or incomplete file
// is replaced by a new configuration after its content has been kept beside it as
// "config.json.corrupt-<unix time>". Errors: the directory cannot be created, the file exists
// but cannot be read, the previous content cannot be kept, a new configuration cannot be saved.
// Progress and repairs are printed on the diagnostic channel. Runs before any other component.
Result<Config> Load(const std::filesystem::path& path);

// Writes `config` to `path` as Serialize gives it, with mode 0600, replacing the file whole
// (through a temporary file in the same directory).
Status Save(const std::filesystem::path& path, const Config& config);

}  // namespace lorvane::config
