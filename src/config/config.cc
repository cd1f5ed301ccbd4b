/*
 * Loads the node's JSON configuration record, repairs or replaces it where needed, and writes it
 * back. Load reads the file and hands the text to Parse; a record that is absent, unreadable as
 * JSON or lacking its identity fields is replaced through createDefault, after any existing
 * content has been kept beside it. Either way the record then passes through complete, which fills
 * missing secrets, keys and paths and has the TLS files made, and Load saves the result if
 * something changed. One table, kFields, drives both Parse and ToJson, so reading and writing
 * agree on keys and types.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <optional>
#include <variant>

#include "config/files.h"
#include "crypto/certificate.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "logger/logger.h"
#include "util/file_io.h"

namespace lorvane::config {

// A const at namespace scope has internal linkage by default; extern makes these two arrays
// visible to other translation units. Their text comes from macros.
extern const char kDefaultDiscoveryServer[] = LORVANE_DEFAULT_DISCOVERY_SERVER;
extern const char kDefaultDiscoveryFallback[] = LORVANE_DEFAULT_DISCOVERY_FALLBACK;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The configuration holds the password hash, the JWT secret and the private key, so it gets the
// same owner-only mode as the TLS key. The certificate carries nothing secret and may be read by
// everyone.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kConfigMode = 0600;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kKeyMode = 0600;

// One key of the file. The table below gives the order of the keys in the file.
struct Field {
  std::string_view key;
  // The alternative held here decides at compile time which readValue overload parses the key and
  // how ToJson converts it. A field of a new type needs another alternative and a matching
  // readValue overload.
  std::variant<std::string Config::*, std::vector<std::string> Config::*, bool Config::*,
               int64_t Config::*>
      member;
  // Leaves the key out of the file when its value is an empty string or list. It has no effect on
  // booleans and integers, for which isEmpty is false.
  bool omit_empty = false;
};

// A setting missing from this table is neither read nor saved. Keys must differ by more than
// letter case, because Parse ignores case and stops at the first match.
const Field kFields[] = {
    {"deviceID", &Config::device_id},
    {"deviceName", &Config::device_name},
    {"discoveryServer", &Config::discovery_server},
    {"customDiscoveryServer", &Config::custom_discovery_server, true},
    {"discoveryFallbacks", &Config::discovery_fallbacks, true},
    {"passwordHash", &Config::password_hash},
    {"jwtSecret", &Config::jwt_secret},
    {"publicKey", &Config::public_key},
    {"privateKey", &Config::private_key},
    {"certPath", &Config::cert_path},
    {"keyPath", &Config::key_path},
    {"startOnBoot", &Config::start_on_boot},
    {"startMinimized", &Config::start_minimized},
    {"minimizeToTray", &Config::minimize_to_tray},
    {"maxConcurrentDownloads", &Config::max_concurrent_downloads},
};

// Folds ASCII letters alone, whatever the locale: 'A' (65) becomes 'a' (97), while other bytes,
// including those of UTF-8 sequences, must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error wrongType(std::string_view key, const Json& value, std::string_view want) {
  return Error::Invalid(fmt::format("value of \"{}\" is {}, not {}", key, value.type_name(), want));
}

// A null value leaves a field as it is, as an absent key does; a list is cleared by null.
Status readValue(std::string_view key, const Json& value, std::string& out) {
  if (value.is_null()) return OkStatus();
  if (!value.is_string()) return wrongType(key, value, "a string");
  out = value.get<std::string>();
  return OkStatus();
}

Status readValue(std::string_view key, const Json& value, bool& out) {
  if (value.is_null()) return OkStatus();
  if (!value.is_boolean()) return wrongType(key, value, "a boolean");
  out = value.get<bool>();
  return OkStatus();
}

Status readValue(std::string_view key, const Json& value, int64_t& out) {
  if (value.is_null()) return OkStatus();
  // Signed and unsigned integers both pass this test, but a number written as 2.0 is a float to
  // the parser and is refused.
  if (!value.is_number_integer()) return wrongType(key, value, "an integer");
  // The parser stores non-negative integers as unsigned, so 9223372036854775808, one above the
  // int64_t maximum, reaches this point and would turn negative in the conversion below.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::Invalid(fmt::format("value of \"{}\" is out of range", key));
  }
  out = value.get<int64_t>();
  return OkStatus();
}

Status readValue(std::string_view key, const Json& value, std::vector<std::string>& out) {
  if (value.is_null()) {
    out.clear();
    return OkStatus();
  }
  if (!value.is_array()) return wrongType(key, value, "a list of strings");
  // Items are gathered aside and moved into place at the end, so a bad item leaves the field as it
  // was. A null item becomes an empty string: ["a", null] gives "a" and "".
  std::vector<std::string> items;
  for (const Json& item : value) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return wrongType(key, item, "a string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return OkStatus();
}

template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
    return value.empty();
  } else {
    return false;
  }
}

// JSON has '<', '>' and '&' only inside strings (keys or values), so replacing every one of them
// in the dumped text cannot touch the structure; a preceding backslash in a string was itself
// dumped as "\\" and stays an escaped backslash.
std::string escapeMarkupCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string hostName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if the call truncates it without writing a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return kDefaultDeviceName;
  std::string result(name);
  return result.empty() ? kDefaultDeviceName : result;
}

// Keeps the content of a config.json that is about to be replaced, beside it, readable by the
// owner only. Returns where it was kept.
Result<fs::path> keepPreviousFile(const fs::path& path, std::string_view content) {
  // The name carries the time in seconds, and a counter from 2 to 100 separates copies made within
  // one second: at time 1000 the candidates are config.json.corrupt-1000, then
  // config.json.corrupt-1000-2, and so on.
  const std::string base = fmt::format("{}.corrupt-{}", path.string(), std::time(nullptr));
  for (int attempt = 1; attempt <= 100; ++attempt) {
    fs::path candidate = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    auto written = WriteNewFile(candidate, content, kConfigMode);
    if (written) return candidate;
    // A taken name is the one failure worth another attempt; any other error, such as a full disk,
    // would meet the next name too and is returned at once.
    if (!written.error().Is(ErrorCode::kAlreadyExists)) {
      return written.error().Wrap("failed to keep previous configuration");
    }
  }
  return Error(ErrorCode::kAlreadyExists,
               fmt::format("failed to keep previous configuration: {} exists", base));
}

// A failed key pair is only a warning here, since complete tries again when the keys are empty.
// The device ID has no such second chance, so its failure is returned. A failed save is returned
// as well, unlike the later saves in Load.
Result<Config> createDefault(const fs::path& path) {
  Config config;
  config.device_name = hostName();

  auto keypair = crypto::GenerateKeypair();
  if (!keypair) logger::Print("Warning: Failed to generate keypair: %s", keypair.error().message());

  auto device_id = crypto::NewUUID();
  if (!device_id) return device_id.error().Wrap("failed to create device ID");
  auto jwt_secret = crypto::NewUUID();
  if (!jwt_secret) return jwt_secret.error().Wrap("failed to create JWT secret");

  config.device_id = std::move(device_id).value();
  config.discovery_server = kDefaultDiscoveryServer;
  config.discovery_fallbacks = {kDefaultDiscoveryFallback};
  config.jwt_secret = std::move(jwt_secret).value();
  if (keypair) {
    config.public_key = keypair->PublicKeyString();
    config.private_key = keypair->PrivateKeyString();
  }
  config.max_concurrent_downloads = 1;
  LORVANE_RETURN_IF_ERROR(Save(path, config));
  return config;
}

// Writes both TLS files when either is missing, or when `renew` says the device key changed (a
// certificate must carry the key that peers recorded at pairing). Failures are printed, never
// returned: a node without them still runs, only its peer server cannot start.
void ensureTlsFiles(const Config& config, bool renew) {
  // The two files are always generated as a pair, even if just one is missing, because a
  // certificate is of use only with the private key that belongs to it.
  if (!renew && !IsMissing(config.cert_path) && !IsMissing(config.key_path)) return;
  logger::Print("TLS certificate or key missing. Generating new self-signed certificate...");
  auto keypair = crypto::LoadKeypair(config.public_key, config.private_key);
  if (!keypair) {
    logger::Print("Failed to load keypair for certificate generation: %s",
                  keypair.error().message());
    return;
  }
  auto tls = crypto::GenerateTLSCertificate(*keypair, config.device_id);
  if (!tls) {
    logger::Print("Failed to generate TLS certificate: %s", tls.error().message());
    return;
  }
  if (auto written = WriteFileAtomic(config.cert_path, tls->cert_pem, kCertMode); !written) {
    logger::Print("Failed to write certificate file: %s", written.error().message());
  }
  if (auto written = WriteFileAtomic(config.key_path, tls->key_pem, kKeyMode); !written) {
    logger::Print("Failed to write key file: %s", written.error().message());
  }
  logger::Print("Generated and saved new self-signed TLS certificate.");
}

// Fills what a loaded or new record lacks. Returns whether the record changed and must be
// saved; the TLS files do not count as a change of the record.
Result<bool> complete(const fs::path& path, Config& config) {
  bool changed = false;
  bool new_keypair = false;
  if (config.jwt_secret.empty()) {
    auto secret = crypto::NewUUID();
    if (!secret) return secret.error().Wrap("failed to create JWT secret");
    config.jwt_secret = std::move(secret).value();
    changed = true;
  }

  // The halves must belong together, so one missing half replaces both and gives the device a new
  // public key. On failure the record keeps what it had and loading goes on.
  if (config.public_key.empty() || config.private_key.empty()) {
    auto keypair = crypto::GenerateKeypair();
    if (!keypair) {
      logger::Print("Failed to generate keypair: %s", keypair.error().message());
    } else {
      config.public_key = keypair->PublicKeyString();
      config.private_key = keypair->PrivateKeyString();
      logger::Print("Generated new Ed25519 keypair for device identity.");
      changed = true;
      new_keypair = true;
    }
  }

  // Both default paths lie in the directory of the configuration file: /data/config.json gives
  // /data/cert.pem and /data/key.pem. Paths already set are kept.
  const fs::path dir = path.parent_path();
  if (config.cert_path.empty()) {
    config.cert_path = (dir / "cert.pem").string();
    changed = true;
  }
  if (config.key_path.empty()) {
    config.key_path = (dir / "key.pem").string();
    changed = true;
  }

  // Must come after the steps above, as it reads the keys and both paths from the record. A new
  // key pair forces new files even when old ones exist, since those carry the former key.
  ensureTlsFiles(config, new_keypair);
  return changed;
}

}  // namespace

std::string Config::GetEffectiveDiscoveryServer() const {
  return custom_discovery_server.empty() ? discovery_server : custom_discovery_server;
}

// Lists servers in order of preference. With custom server c, standard server s and fallback f the
// result is c, s, f; without a custom one it is s, f. Duplicates are not removed, and the first
// entry is empty when neither server is set.
std::vector<std::string> Config::GetDiscoveryServers() const {
  std::vector<std::string> servers = {GetEffectiveDiscoveryServer()};
  if (!custom_discovery_server.empty() && !discovery_server.empty()) {
    servers.push_back(discovery_server);
  }
  servers.insert(servers.end(), discovery_fallbacks.begin(), discovery_fallbacks.end());
  return servers;
}

nlohmann::ordered_json ToJson(const Config& config) {
  Json out = Json::object();
  for (const Field& field : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = config.*member;
          if (field.omit_empty && isEmpty(value)) return;
          // The ordered JSON type keeps insertion order, which is how the order of the table
          // becomes the order in the file.
          out[std::string(field.key)] = value;
        },
        field.member);
  }
  return out;
}

std::string Serialize(const Config& config) {
  // With the replace handler, bytes that are not valid UTF-8, which a host name may contain, are
  // written as the replacement character; the default handler would throw. Other non-ASCII text is
  // written unescaped.
  return escapeMarkupCharacters(ToJson(config).dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Config> Parse(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    // The text is copied because the view points into the exception, which ends with this handler.
    return Error::Invalid(std::string(what));
  }
  Config config;
  // A document that is just null counts as an object without keys and yields the defaults of
  // Config.
  if (doc.is_null()) return config;
  if (!doc.is_object()) {
    return Error::Invalid(fmt::format("configuration is {}, not an object", doc.type_name()));
  }
  // Keys are taken in document order, so of two spellings of one key the later one wins.
  for (const auto& item : doc.items()) {
    const std::string& key = item.key();
    const Json& value = item.value();
    for (const Field& field : kFields) {
      // A key that matches no table entry falls through the loop without an error, and is gone
      // from the file after the next Save.
      if (!equalsIgnoringCase(key, field.key)) continue;
      Status read = std::visit([&](auto member) { return readValue(key, value, config.*member); },
                               field.member);
      // One value of the wrong type fails the whole parse, so Load then treats the entire file as
      // corrupted.
      if (!read) return read.error();
      break;
    }
  }
  return config;
}

Status Save(const fs::path& path, const Config& config) {
  return WriteFileAtomic(path, Serialize(config), kConfigMode);
}

Result<Config> Load(const fs::path& path) {
  LORVANE_RETURN_IF_ERROR(util::MakeDirectories(path.parent_path(), kDirectoryMode));

  std::optional<Config> config;
  auto content = ReadWholeFile(path);
  if (!content) {
    // Only a missing file leads to a new record. Any other read error, such as denied permission,
    // ends the load, so an existing identity is not replaced because it could not be read.
    if (!content.error().Is(ErrorCode::kNotFound)) return content.error();
    logger::Print("Configuration file not found. Creating a new one.");
  } else if (auto parsed = Parse(*content); !parsed) {
    // The copy has to be made before createDefault overwrites the same path, and if it cannot be
    // made the load fails with the original still in place.
    auto kept = keepPreviousFile(path, *content);
    if (!kept) return kept.error();
    logger::Print(
        "Configuration file is corrupted. Recreating. Error: %s (previous file kept as %s)",
        parsed.error().message(), kept->string());
  } else if (parsed->device_id.empty() || parsed->device_name.empty() ||
             parsed->discovery_server.empty()) {
    auto kept = keepPreviousFile(path, *content);
    if (!kept) return kept.error();
    logger::Print("Configuration is incomplete or invalid. Recreating. (previous file kept as %s)",
                  kept->string());
  } else {
    config = std::move(parsed).value();
  }

  // Still empty when the file was missing, could not be parsed or lacked an identity field; all
  // three cases share this one replacement path.
  if (!config) {
    auto created = createDefault(path);
    if (!created) return created.error();
    config = std::move(created).value();
  }

  auto changed = complete(path, *config);
  if (!changed) return changed.error();

  // A count below one would leave a peer's downloads without a single slot.
  if (config->max_concurrent_downloads < 1) {
    // This save also writes whatever complete filled in, so the branch below is needed only when
    // the count was already valid.
    config->max_concurrent_downloads = 1;
    (void)Save(path, *config);  // the record is used as completed even if it cannot be saved
  } else if (*changed) {
    (void)Save(path, *config);
  }
  return std::move(config).value();
}

}  // namespace lorvane::config
