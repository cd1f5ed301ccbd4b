/*
 * Loads, repairs, saves and reloads configurations in a temporary directory, then compares the
 * returned Config, the bytes on disk, the inodes, the modes and the text printed on standard
 * error. The file tests share a fixture: a test puts a file in place, calls Load through LoadOk or
 * directly, and checks both the result and what was left untouched. Parse, Serialize and the
 * discovery server order are tested on values in memory. Address collection runs on a hand-built
 * interface list with known output, then on the interfaces of the machine itself.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/local_addresses.h"
#include "crypto/keys.h"
#include "crypto/openssl_util.h"
#include "testing/testing.h"

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;
using lorvane::testing::WriteFile;
using Json = nlohmann::ordered_json;

// The 36-character lowercase text of a version 4 UUID with the RFC 4122 variant.
bool IsUuidV4(std::string_view text) {
  // The length is settled first because the fixed positions read below, 14 and 19 among them,
  // exist only in a text of 36 characters.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, where
  // the variant's leading bits 10 leave only 8, 9, a or b. So 11111111-1111-4111-8111-111111111111
  // passes, and a 7 at index 19 would fail.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Whether `text` has the shape of `form`, where '0' stands for any decimal digit.
bool HasShape(std::string_view text, std::string_view form) {
  // Equal lengths let one index serve both texts and make this a match of the whole text, not of a
  // prefix.
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Against the form "00/0", "31/7" matches and "3a/7" does not. A form cannot ask for a literal
    // zero, since '0' accepts every digit.
    bool ok = form[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == form[i];
    if (!ok) return false;
  }
  return true;
}

// What tells a rewritten file from an untouched one: writes go through a new file and a rename.
struct FileState {
  std::string content;
  // The new file exists beside the old one before the rename, so its inode differs even if the
  // content is the same and the clock has not advanced.
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// Uses stat, which follows symbolic links, so the state is that of the target. A failed stat is
// recorded as a test failure and the zeroed fields are returned.
FileState StateOf(const fs::path& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {ReadFile(path), st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

mode_t ModeOf(const fs::path& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100600
  // for a regular file becomes 0600.
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back at the end of the scope, even when a
// failed ASSERT returns from the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `body` and returns what it printed on standard error.
std::string StderrOf(const std::function<void()>& body) {
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so the body must not call StderrOf itself. A
  // failed ASSERT in the body leaves only the body, and the capture is still collected.
  body();
  return ::testing::internal::GetCapturedStderr();
}

std::string HostNameOrDefault() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even if gethostname cuts it short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return kDefaultDeviceName;
  return name;
}

// The certificate's common name and Ed25519 public key, read with OpenSSL.
std::pair<std::string, crypto::Bytes> CertificateIdentity(const fs::path& cert_path) {
  // The memory BIO reads straight from this string without copying it, so the string has to live
  // until the certificate is parsed.
  std::string pem = ReadFile(cert_path);
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // An unparsable certificate gives an empty pair, which the callers' comparison with a real
  // identity then reports as a mismatch.
  if (!cert) return {};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  // A raw Ed25519 public key is 32 bytes. The length passed below is the buffer's capacity on the
  // way in and the number of bytes written on the way out.
  crypto::Bytes key(32);
  size_t length = key.size();
  EVP_PKEY_get_raw_public_key(X509_get0_pubkey(cert.get()), key.data(), &length);
  return {cn, key};
}

class ConfigTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot return from a function that yields a value. After a failed
  // Load the test goes on with a default Config, and the failure is already recorded.
  Config LoadOk() {
    auto loaded = Load(path_);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return std::move(loaded).value_or(Config{});
  }

  // Throws if the home directory does not exist, so call it only once something has created it.
  // The order of the result is unspecified, and callers that compare several entries sort first.
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home_)) {
      if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // Members are initialized in the order of declaration, and each path is built from the member
  // above it, so these three must keep their order. The fixture does not create the home
  // directory.
  TempDir tmp_;
  const fs::path home_ = tmp_ / "home/.lorvane";
  const fs::path path_ = home_ / "config.json";
};

// Starts without a home directory, so a single Load has to create the directory, the identity, the
// configuration and the TLS files.
TEST_F(ConfigTest, MissingFileCreatesACompleteConfigurationAndItsTlsFiles) {
  Config config;
  std::string printed = StderrOf([&] { config = LoadOk(); });
  EXPECT_NE(printed.find("Configuration file not found. Creating a new one.\n"), printed.npos);
  EXPECT_NE(printed.find("TLS certificate or key missing. Generating new self-signed certificate"
                         "...\n"),
            printed.npos);
  EXPECT_NE(printed.find("Generated and saved new self-signed TLS certificate.\n"), printed.npos);

  EXPECT_TRUE(IsUuidV4(config.device_id)) << config.device_id;
  EXPECT_EQ(config.device_name, HostNameOrDefault());
  EXPECT_EQ(config.discovery_server, kDefaultDiscoveryServer);
  EXPECT_TRUE(config.discovery_server.starts_with("wss://"));
  EXPECT_TRUE(config.discovery_server.ends_with("/ws"));
  EXPECT_EQ(config.custom_discovery_server, "");
  EXPECT_EQ(config.discovery_fallbacks, std::vector<std::string>{kDefaultDiscoveryFallback});
  EXPECT_EQ(config.password_hash, "");
  EXPECT_TRUE(IsUuidV4(config.jwt_secret));
  EXPECT_NE(config.jwt_secret, config.device_id);
  // Base64 turns every started group of 3 bytes into 4 characters: a 32-byte public key takes 11
  // groups, hence 44, and a 64-byte private key takes 22, hence 88.
  EXPECT_EQ(config.public_key.size(), 44u);
  EXPECT_EQ(config.private_key.size(), 88u);
  auto keypair = crypto::LoadKeypair(config.public_key, config.private_key);
  ASSERT_TRUE(keypair.has_value()) << keypair.error().message();
  EXPECT_EQ(config.cert_path, (home_ / "cert.pem").string());
  EXPECT_EQ(config.key_path, (home_ / "key.pem").string());
  EXPECT_FALSE(config.start_on_boot || config.start_minimized || config.minimize_to_tray);
  EXPECT_EQ(config.max_concurrent_downloads, 1);

  // The returned Config and the saved file must agree to the byte; otherwise the next Load would
  // see a different identity from the one used now.
  EXPECT_EQ(ReadFile(path_), Serialize(config));
  // The configuration holds the private key and the JWT secret, and the key file holds the private
  // key, so both are for the owner alone. The certificate is public and may be read by others.
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(config.cert_path), 0644u);
  EXPECT_EQ(ModeOf(config.key_path), 0600u);
  EXPECT_EQ(CertificateIdentity(config.cert_path),
            std::make_pair(config.device_id, keypair->public_key));

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, hence the sort. Comparing the full list also shows that no
  // temporary file or backup stays behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cert.pem", "config.json", "key.pem"}));
}

TEST_F(ConfigTest, SecondLoadChangesNothing) {
  Config first = LoadOk();
  const FileState config_file = StateOf(path_);
  const FileState cert_file = StateOf(first.cert_path);
  const FileState key_file = StateOf(first.key_path);

  Config second;
  std::string printed = StderrOf([&] { second = LoadOk(); });
  // Silence matters as much as the unchanged files: a complete configuration gives no reason to
  // announce anything.
  EXPECT_EQ(printed, "");
  EXPECT_EQ(second, first);
  EXPECT_EQ(StateOf(path_), config_file);
  EXPECT_EQ(StateOf(first.cert_path), cert_file);
  EXPECT_EQ(StateOf(first.key_path), key_file);
}

// Each case damages one aspect of a valid configuration. Load has to fill the gap and save, keep
// the device ID, and not treat the file as corrupt.
TEST_F(ConfigTest, MissingPiecesAreCompletedAndSavedUnderTheSameIdentity) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::function<void(const Config& before, const Config& after)> check;
  };
  auto max_is_one = [](const Config&, const Config& after) {
    EXPECT_EQ(after.max_concurrent_downloads, 1);
  };
  const Case cases[] = {
      {"maxConcurrentDownloads 0", [](Json& j) { j["maxConcurrentDownloads"] = 0; }, max_is_one},
      {"maxConcurrentDownloads absent", [](Json& j) { j.erase("maxConcurrentDownloads"); },
       max_is_one},
      {"maxConcurrentDownloads negative", [](Json& j) { j["maxConcurrentDownloads"] = -4; },
       max_is_one},
      {"jwtSecret absent", [](Json& j) { j.erase("jwtSecret"); },
       [](const Config& before, const Config& after) {
         EXPECT_TRUE(IsUuidV4(after.jwt_secret));
         EXPECT_NE(after.jwt_secret, before.jwt_secret);
       }},
      {"privateKey absent", [](Json& j) { j.erase("privateKey"); },
       [](const Config& before, const Config& after) {
         // Both halves change although only the private one was removed, because a public key is
         // of no use without its own private key.
         EXPECT_NE(after.public_key, before.public_key);
         EXPECT_NE(after.private_key, before.private_key);
         auto keypair = crypto::LoadKeypair(after.public_key, after.private_key);
         ASSERT_TRUE(keypair.has_value());
         // The certificate is renewed with the new key, or peers would refuse this device.
         EXPECT_EQ(CertificateIdentity(after.cert_path),
                   std::make_pair(after.device_id, keypair->public_key));
       }},
      {"paths absent",
       [](Json& j) {
         // One path is removed and the other emptied, so both ways of lacking a value are covered
         // by the same case.
         j.erase("certPath");
         j["keyPath"] = "";
       },
       [this](const Config&, const Config& after) {
         EXPECT_EQ(after.cert_path, (home_ / "cert.pem").string());
         EXPECT_EQ(after.key_path, (home_ / "key.pem").string());
       }},
  };
  // Loaded once, so every case edits a fresh copy of the same configuration and edits do not add
  // up. The TLS files on disk are not reset between cases.
  const Config original = LoadOk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = ToJson(original);
    c.change(json);
    WriteFile(path_, json.dump(2));
    // Taken after the test's own write, so a different inode further down can only come from a
    // save made by Load.
    const FileState written = StateOf(path_);

    Config repaired = LoadOk();
    EXPECT_EQ(repaired.device_id, original.device_id);
    c.check(original, repaired);
    EXPECT_NE(StateOf(path_).inode, written.inode) << "not saved";
    EXPECT_EQ(ReadFile(path_), Serialize(repaired));
    EXPECT_EQ(ModeOf(path_), 0600u);
    // A repair keeps the identity and loses nothing the user needs back, so no backup is expected,
    // unlike for a corrupt file.
    EXPECT_TRUE(Backups().empty());
  }
}

TEST_F(ConfigTest, CorruptOrIncompleteFilesAreReplacedAndKeptBeside) {
  // The closing brace is left off so that a case can append one more key. A later key overrides an
  // earlier one: with "deviceName": "" appended, the name ends up empty and the file counts as
  // incomplete.
  const std::string complete = R"({"deviceID": "11111111-1111-4111-8111-111111111111",
      "deviceName": "old", "discoveryServer": "wss://old/ws", "maxConcurrentDownloads": 2)";
  // Text that does not parse or has a value of the wrong type is reported as corrupted. Text that
  // parses but lacks a required value is reported as incomplete, and a bare null falls in this
  // second group, like an empty object.
  const std::string corrupted = "Configuration file is corrupted. Recreating. Error: ";
  const std::string incomplete = "Configuration is incomplete or invalid. Recreating. ";
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", corrupted},
      {"", corrupted},
      {"[]", corrupted},
      {complete + R"(, "deviceID": 5})", corrupted},
      {complete + R"(, "maxConcurrentDownloads": "x"})", corrupted},
      {complete + R"(, "maxConcurrentDownloads": 1.5})", corrupted},
      {complete + R"(, "startOnBoot": "yes"})", corrupted},
      {complete + R"(, "discoveryFallbacks": ["wss://f/ws", 1]})", corrupted},
      {complete + R"(, "customDiscoveryServer": {}})", corrupted},
      {"{}", incomplete},
      {"null", incomplete},
      {complete + R"(, "deviceName": ""})", incomplete},
      {complete + R"(, "DISCOVERYSERVER": ""})", incomplete},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    // Clears the backup of the previous case, since exactly one is expected below.
    fs::remove_all(home_);
    WriteFile(path_, content);

    Config config;
    std::string printed = StderrOf([&] { config = LoadOk(); });
    EXPECT_TRUE(IsUuidV4(config.device_id));
    EXPECT_EQ(config.device_name, HostNameOrDefault());
    EXPECT_EQ(ReadFile(path_), Serialize(config));

    std::vector<fs::path> backups = Backups();
    // Has to be an ASSERT, because the lines below index the first backup.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(ReadFile(backups[0]), content);
    EXPECT_EQ(ModeOf(backups[0]), 0600u);
    // The prefix is 20 characters long and Backups has already matched it, so the subtraction
    // below cannot wrap. A name of 24 characters must end in 4 digits; the number of digits itself
    // is left open.
    const std::string backup_name = backups[0].filename().string();
    EXPECT_TRUE(
        HasShape(backup_name, "config.json.corrupt-" + std::string(backup_name.size() - 20, '0')))
        << backup_name;
    EXPECT_NE(printed.find(message), printed.npos) << printed;
    EXPECT_NE(printed.find("(previous file kept as " + backups[0].string() + ")\n"), printed.npos)
        << printed;
  }
}

// The two replacements can follow each other within moments, so backup names must differ even
// then, or the second would overwrite the first.
TEST_F(ConfigTest, EveryReplacedFileKeepsItsOwnBackup) {
  WriteFile(path_, "{first");
  LoadOk();
  WriteFile(path_, "{second");
  LoadOk();
  std::vector<std::string> kept;
  for (const fs::path& backup : Backups()) kept.push_back(ReadFile(backup));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"{first", "{second"}));
}

TEST_F(ConfigTest, KeysAreMatchedWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  const Config original = LoadOk();
  const Json json = ToJson(original);
  // Holds the same values under other spellings: deviceID becomes DeviceID, and a key such as
  // jwtSecret becomes JWTSECRET.
  Json odd = Json::object();
  for (const auto& [key, value] : json.items()) {
    std::string upper = key;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    odd[key == "deviceID" ? std::string("DeviceID") : upper] = value;
  }
  odd["somethingNew"] = {{"nested", true}};
  // The four-space indent differs from the two spaces Serialize writes, so a needless save would
  // also show in the content.
  WriteFile(path_, odd.dump(4));
  const FileState written = StateOf(path_);

  EXPECT_EQ(LoadOk(), original);
  EXPECT_EQ(StateOf(path_), written);  // complete, so left as the user wrote it
}

TEST(ConfigParseTest, ValuesAreReadOrRefusedByType) {
  struct Case {
    std::string text;
    std::string error;  // empty when the text is accepted
    // Null for the cases that expect an error; the loop calls it only when the error text is
    // empty.
    std::function<void(const Config&)> check;
  };
  // When spellings of one key repeat, the last value wins: "a" then "b" gives "b". A null leaves
  // the earlier value in place, so "a" then null gives "a". Error texts quote the key as the file
  // spells it, as "startminimized" shows.
  const Case cases[] = {
      {R"({"deviceID": "a", "DeviceId": "b"})", "",
       [](const Config& c) { EXPECT_EQ(c.device_id, "b"); }},
      {R"({"deviceID": "a", "deviceid": null})", "",
       [](const Config& c) { EXPECT_EQ(c.device_id, "a"); }},
      {R"({"discoveryFallbacks": ["a", null], "maxConcurrentDownloads": 9223372036854775807})", "",
       [](const Config& c) {
         // A null inside the list becomes an empty string and keeps its place, while a number
         // there is refused as the wrong type.
         EXPECT_EQ(c.discovery_fallbacks, (std::vector<std::string>{"a", ""}));
         // 9223372036854775807 is the largest signed 64-bit value and is kept exactly; the next
         // case is one higher and is refused, not wrapped or rounded.
         EXPECT_EQ(c.max_concurrent_downloads, INT64_MAX);
       }},
      {R"({"maxConcurrentDownloads": 9223372036854775808})",
       R"(value of "maxConcurrentDownloads" is out of range)", nullptr},
      {R"({"deviceID": 5})", R"(value of "deviceID" is number, not a string)", nullptr},
      {R"({"startminimized": 1})", R"(value of "startminimized" is number, not a boolean)",
       nullptr},
      {R"({"discoveryFallbacks": "wss://x/ws"})",
       R"(value of "discoveryFallbacks" is string, not a list of strings)", nullptr},
      {"7", "configuration is number, not an object", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      c.check(*parsed);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
  // The text stops after the colon. Only the start of the message is compared, because the rest is
  // the JSON parser's own wording.
  auto malformed = Parse("{\"deviceID\": ");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().message().starts_with("parse error at line 1"))
      << malformed.error().message();
}

TEST(ConfigFormatTest, SerializeWritesTheExactFileText) {
  Config config;
  config.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  config.device_name = "Tom's <PC> & \"Büro\" \\ ✓\t\x01";
  config.discovery_server = "wss://d.example/ws?a=1&b=<2>";
  config.password_hash = "$2b$10$abc";
  config.jwt_secret = "s";
  config.public_key = "pub+/=";
  config.private_key = "priv";
  config.cert_path = "/home/u/.lorvane/cert.pem";
  config.key_path = "/home/u/.lorvane/key.pem";
  config.start_on_boot = true;
  config.minimize_to_tray = true;
  config.max_concurrent_downloads = 3;
  // Pins the key order, the two-space indent and the missing final newline. The custom server and
  // the fallbacks are empty and so left out, while a false flag such as startMinimized is still
  // written.
  EXPECT_EQ(Serialize(config), R"json({
  "deviceID": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "deviceName": "Tom's \u003cPC\u003e \u0026 \"Büro\" \\ ✓\t\u0001",
  "discoveryServer": "wss://d.example/ws?a=1\u0026b=\u003c2\u003e",
  "passwordHash": "$2b$10$abc",
  "jwtSecret": "s",
  "publicKey": "pub+/=",
  "privateKey": "priv",
  "certPath": "/home/u/.lorvane/cert.pem",
  "keyPath": "/home/u/.lorvane/key.pem",
  "startOnBoot": true,
  "startMinimized": false,
  "minimizeToTray": true,
  "maxConcurrentDownloads": 3
})json");
  // The keys left out above must come back as empty values for this comparison to hold.
  auto reparsed = Parse(Serialize(config));
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, config);

  config.custom_discovery_server = "wss://c.example/ws";
  config.discovery_fallbacks = {"wss://f1.example/ws", "wss://f2.example/ws"};
  // The byte 0xff cannot occur in valid UTF-8, so it is written as the replacement character
  // instead of making Serialize fail. That loses the original byte, hence no round trip for this
  // text.
  config.device_name = "bad \xff utf-8";
  EXPECT_EQ(Serialize(config), R"json({
  "deviceID": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "deviceName": "bad � utf-8",
  "discoveryServer": "wss://d.example/ws?a=1\u0026b=\u003c2\u003e",
  "customDiscoveryServer": "wss://c.example/ws",
  "discoveryFallbacks": [
    "wss://f1.example/ws",
    "wss://f2.example/ws"
  ],
  "passwordHash": "$2b$10$abc",
  "jwtSecret": "s",
  "publicKey": "pub+/=",
  "privateKey": "priv",
  "certPath": "/home/u/.lorvane/cert.pem",
  "keyPath": "/home/u/.lorvane/key.pem",
  "startOnBoot": true,
  "startMinimized": false,
  "minimizeToTray": true,
  "maxConcurrentDownloads": 3
})json");
}

// The certificate and the key file are renewed together even if only one is missing. The key pair
// comes from the configuration, so the identity stays and config.json needs no save.
TEST_F(ConfigTest, DeletingTheKeyFileRewritesBothTlsFilesButNotTheConfiguration) {
  const Config config = LoadOk();
  const FileState config_file = StateOf(path_);
  const FileState cert_file = StateOf(config.cert_path);
  fs::remove(config.key_path);

  std::string printed = StderrOf([&] { EXPECT_EQ(LoadOk(), config); });
  EXPECT_NE(printed.find("Generated and saved new self-signed TLS certificate."), printed.npos);
  EXPECT_EQ(StateOf(path_), config_file);
  EXPECT_NE(StateOf(config.cert_path).inode, cert_file.inode) << "certificate not rewritten";
  ASSERT_TRUE(fs::exists(config.key_path));
  EXPECT_EQ(ModeOf(config.key_path), 0600u);

  auto keypair = crypto::LoadKeypair(config.public_key, config.private_key);
  ASSERT_TRUE(keypair.has_value());
  EXPECT_EQ(CertificateIdentity(config.cert_path),
            std::make_pair(config.device_id, keypair->public_key));
}

TEST_F(ConfigTest, FileModesHoldWhateverTheUmaskAndThePreviousModes) {
  // A umask of 0 takes nothing away from a new file's mode and 0777 takes everything, so the
  // expected modes hold under both only if they are set explicitly and not left to file creation.
  for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    Config config = LoadOk();
    // Removing the key makes Load write both TLS files again, this time under the chosen umask.
    fs::remove(config.key_path);
    fs::permissions(config.cert_path, fs::perms::all);
    fs::permissions(path_, fs::perms::all);
    {
      UmaskGuard guard(mask);
      config = LoadOk();
      // Load does not rewrite a complete configuration, so config.json gets its mode back through
      // this explicit Save.
      ASSERT_TRUE(Save(path_, config).has_value());
    }
    EXPECT_EQ(ModeOf(path_), 0600u);
    EXPECT_EQ(ModeOf(config.cert_path), 0644u);
    EXPECT_EQ(ModeOf(config.key_path), 0600u);
  }
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  Config config = LoadOk();
  config.device_name = "renamed";
  ASSERT_TRUE(Save(path_, config).has_value());
  EXPECT_EQ(ReadFile(path_), Serialize(config));
  // A name with a leading dot is taken for a temporary file that the rename should have consumed.
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  // Save does not create a missing parent directory, whereas Load creates the home directory on
  // first use.
  auto failed = Save(tmp_ / "no-such-dir/config.json", config);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), ErrorCode::kNotFound);
}

TEST_F(ConfigTest, ALinkedConfigurationFileStaysALink) {
  const Config config = LoadOk();
  const fs::path real = tmp_ / "dotfiles/lorvane.json";
  Json json = ToJson(config);
  // Makes the file need a repair, so that Load has to save through the link. The repaired value is
  // 1 again, which is why the result equals the original configuration.
  json["maxConcurrentDownloads"] = 0;
  WriteFile(real, json.dump(2));
  fs::remove(path_);
  fs::create_symlink(real, path_);

  EXPECT_EQ(LoadOk().max_concurrent_downloads, 1);
  // symlink_status looks at the link itself. A rename onto the link's own path would have put a
  // regular file there and left the real file stale.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path_)));
  EXPECT_EQ(ReadFile(real), Serialize(config));
}

TEST_F(ConfigTest, UnreadableOrUnwritableConfigurationIsAnErrorAndNothingIsReplaced) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool needs_permissions;  // permission denials do not happen for root
    std::string error_prefix;
  };
  // Leaves the directory readable and searchable but closed to new files. Null content means no
  // config.json at all. The file is written first, since that is impossible once the mode is set.
  auto read_only_home = [this](const char* content) {
    if (content != nullptr) WriteFile(path_, content);
    fs::create_directories(home_);
    fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec);
  };
  // A directory can be opened for reading, so that case fails only at the read. The last prefix
  // stops at ".corrupt-" because the digits after it vary.
  const Case cases[] = {
      {"config.json is a directory", [this] { fs::create_directories(path_); }, false,
       "read " + path_.string() + ": Is a directory"},
      {"parent is a file", [this] { WriteFile(tmp_ / "home", "x"); }, false,
       "mkdir " + (tmp_ / "home").string() + ": Not a directory"},
      {"file unreadable",
       [this] {
         WriteFile(path_, "{}");
         fs::permissions(path_, fs::perms::none);
       },
       true, "open " + path_.string() + ": Permission denied"},
      {"directory unreadable",
       [this] {
         WriteFile(path_, "{}");
         fs::permissions(home_, fs::perms::none);
       },
       true, "open " + path_.string() + ": Permission denied"},
      {"new configuration cannot be saved", [&] { read_only_home(nullptr); }, true,
       "open " + path_.string() + ": Permission denied"},
      {"corrupt file cannot be kept", [&] { read_only_home("{corrupt"); }, true,
       "failed to keep previous configuration: open " + path_.string() + ".corrupt-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    fs::remove_all(tmp_ / "home");
    c.prepare();
    auto loaded = Load(path_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with(c.error_prefix)) << loaded.error().message();

    // When the parent is a plain file there is no home directory to inspect, and listing backups
    // would throw.
    if (!fs::is_directory(tmp_ / "home")) continue;
    // Gives the owner access again, both for the checks below and so that remove_all can clear the
    // directory before the next case.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add);
    if (fs::is_regular_file(path_)) {
      fs::permissions(path_, fs::perms::owner_read, fs::perm_options::add);
      EXPECT_TRUE(ReadFile(path_) == "{}" || ReadFile(path_) == "{corrupt");
    }
    EXPECT_TRUE(Backups().empty());
    // A Load that fails must stop before it generates TLS files for an identity that was never
    // saved.
    EXPECT_FALSE(fs::exists(home_ / "cert.pem"));
  }
}

TEST_F(ConfigTest, UndecodableStoredKeysLeaveTheNodeWithoutTlsFiles) {
  Config config = LoadOk();
  fs::remove(config.cert_path);
  fs::remove(config.key_path);
  // Four Base64 characters carry 24 bits, so "AAAA" decodes to 3 bytes, the length named in the
  // message below. The value is not empty, so Load neither counts it as missing nor replaces the
  // key pair.
  config.public_key = "AAAA";
  ASSERT_TRUE(Save(path_, config).has_value());
  const FileState written = StateOf(path_);

  // The bad key is reported but does not fail Load, which returns the configuration as stored.
  std::string printed = StderrOf([&] { EXPECT_EQ(LoadOk(), config); });
  EXPECT_NE(printed.find("Failed to load keypair for certificate generation: failed to decode "
                         "public key: invalid key length 3\n"),
            printed.npos)
      << printed;
  EXPECT_FALSE(fs::exists(config.cert_path));
  EXPECT_FALSE(fs::exists(config.key_path));
  EXPECT_EQ(StateOf(path_), written);
}

TEST(DiscoveryServersTest, FollowTheCustomDefaultFallbackOrder) {
  struct Case {
    std::string custom, primary;
    std::vector<std::string> fallbacks, want;
    std::string effective;
  };
  // The order is custom, default, fallbacks. An empty custom entry is skipped, and an empty
  // default is skipped only when a custom one is set, so with both empty the list still starts
  // with "". Duplicates stay, as "D", "D" shows. The effective server is the first entry of the
  // list in each case.
  const Case cases[] = {
      {"C", "D", {"F1", "F2"}, {"C", "D", "F1", "F2"}, "C"},
      {"", "D", {"F1", "F2"}, {"D", "F1", "F2"}, "D"},
      {"C", "", {"F1", "F2"}, {"C", "F1", "F2"}, "C"},
      {"D", "D", {}, {"D", "D"}, "D"},
      {"", "", {}, {""}, ""},
      {"", "", {"F1"}, {"", "F1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.custom + "|" + c.primary);
    Config config;
    config.custom_discovery_server = c.custom;
    config.discovery_server = c.primary;
    config.discovery_fallbacks = c.fallbacks;
    EXPECT_EQ(config.GetDiscoveryServers(), c.want);
    EXPECT_EQ(config.GetEffectiveDiscoveryServer(), c.effective);
  }
}

// An interface list laid out as getifaddrs returns it.
class FakeInterfaces {
 public:
  // Without an address, ifa_addr stays null, like an interface entry that carries none. Returning
  // the object lets calls be chained in list order.
  FakeInterfaces& Add(const char* name, unsigned flags, const char* address = nullptr) {
    ifaddrs& entry = entries_.emplace_back();
    // The entry points into names_ and does not own its name, so it is valid only as long as this
    // object lives.
    entry.ifa_name = const_cast<char*>(names_.emplace_back(name).c_str());
    entry.ifa_flags = flags;
    if (address != nullptr) {
      sockaddr_storage& storage = addresses_.emplace_back();
      // A colon occurs in every IPv6 text and in no dotted quad, so it decides the family. The
      // storage is large enough for either.
      if (std::string_view(address).find(':') == std::string_view::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, address, &v4->sin_addr), 1);
      } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1);
      }
      entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
    }
    return *this;
  }
  // Links the entries on each call, so call it after the last Add. The final entry keeps its null
  // ifa_next, which ends the list.
  const ifaddrs* list() {
    // Written as i + 1 < size because size - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  // Deques keep their elements in place when growing at the end, so the pointers held by earlier
  // entries survive later Adds. A vector would move them.
  std::deque<ifaddrs> entries_;
  std::deque<std::string> names_;
  std::deque<sockaddr_storage> addresses_;
};

TEST(LocalAddressesTest, KeepsIPv4OfInterfacesThatAreUpAndNotLoopback) {
  constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
  struct Case {
    const char* name;
    std::function<void(FakeInterfaces&)> build;
    std::vector<std::string> want;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"typical machine",
       [](FakeInterfaces& f) {
         f.Add("lo", kUp | IFF_LOOPBACK)
             .Add("eth0", kUp)
             .Add("wlan0", IFF_BROADCAST)
             .Add("tun0", kUp)
             .Add("docker0", kUp)
             .Add("lo", kUp | IFF_LOOPBACK, "127.0.0.1")
             .Add("eth0", kUp, "192.168.1.5")
             .Add("eth0:1", kUp, "169.254.10.1")
             .Add("wlan0", IFF_BROADCAST, "10.0.0.9")
             .Add("tun0", kUp, "127.0.0.2")
             .Add("docker0", kUp, "172.17.0.1")
             .Add("lo", kUp | IFF_LOOPBACK, "::1")
             .Add("eth0", kUp, "fe80::1")
             .Add("eth0", kUp, "::ffff:10.1.2.3");
       },
       {"192.168.1.5", "169.254.10.1", "10.1.2.3", "172.17.0.1"},
       {"NETWORK: Enumerating 5 network interfaces...",
        "NETWORK: Found IPv4 on interface eth0: 192.168.1.5",
        "NETWORK: Found IPv4 on interface eth0: 169.254.10.1",
        "NETWORK: Found IPv4 on interface eth0: 10.1.2.3",
        "NETWORK: Found IPv4 on interface docker0: 172.17.0.1",
        "NETWORK: Total addresses collected: [192.168.1.5 169.254.10.1 10.1.2.3 172.17.0.1]"}},
      {"only loopback",
       [](FakeInterfaces& f) {
         f.Add("lo", kUp | IFF_LOOPBACK).Add("lo", kUp | IFF_LOOPBACK, "127.0.0.1");
       },
       {},
       {"NETWORK: Enumerating 1 network interfaces...", "NETWORK: Total addresses collected: []"}},
      {"no interfaces",
       [](FakeInterfaces&) {},
       {},
       {"NETWORK: Enumerating 0 network interfaces...", "NETWORK: Total addresses collected: []"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInterfaces interfaces;
    c.build(interfaces);
    std::vector<std::string> got;
    std::string printed = StderrOf([&] { got = CollectLocalAddresses(interfaces.list()); });
    EXPECT_EQ(got, c.want);
    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
      // Each line starts with "YYYY/MM/DD HH:MM:SS ".
      ASSERT_TRUE(HasShape(line.substr(0, 20), "0000/00/00 00:00:00 ")) << line;
      // The check above also guarantees 20 characters, without which this substr could throw. The
      // timestamp varies, so only the rest is compared.
      lines.push_back(line.substr(20));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LocalAddressesTest, RealInterfacesGiveDottedQuadsOutsideLoopback) {
  std::vector<std::string> addresses;
  // The capture only keeps the log out of the test output; its text is not used.
  StderrOf([&] { addresses = GetLocalAddresses(); });
  // The addresses depend on the machine, so only their form is checked, and an empty list passes.
  for (const std::string& address : addresses) {
    in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
  }
}

}  // namespace
}  // namespace lorvane::config
