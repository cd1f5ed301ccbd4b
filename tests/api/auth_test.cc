/*
 * Runs token signing and checking, password hashing and the loopback test as plain functions, then
 * checks the HTTP answers built on them against a live node. Requests go out in two ways: Send
 * carries just the headers a test gives it, so it shows what a caller without a login sees, while
 * node_.Call gets through to protected routes without the test handing it a token. Settings tests
 * look at three places that should agree: the answer, the configuration in memory and the
 * configuration file. Later steps often rest on state left by earlier requests to the same node,
 * so their order matters.
 */
#include "api/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/jwt.h"
#include "api/password.h"
#include "api_testing.h"
#include "config/config.h"
#include "config/guard.h"

namespace lorvane::api {
namespace {

using namespace std::chrono_literals;
using testing::ApiNode;
using testing::NonLoopbackAddress;
using testing::Reply;
using testing::Send;
using Ordered = nlohmann::ordered_json;

// Wall-clock time, since exp and nbf are compared as Unix seconds. Each call reads the clock
// again, so a token built with one value is checked against a slightly later one.
core::Time Now() { return std::chrono::system_clock::now(); }

// Signs whatever claims it is given, including ones the verifier must refuse, such as an array or
// a textual exp. That way a refused token still has a proper signature, and the claims are what
// decides.
std::string Token(const std::string& secret, Ordered claims) {
  return SignHS256(claims, secret).value();
}

// A token with a hand-made header and signature, for algorithms the server must refuse.
std::string ForgedToken(const std::string& header_json, const std::string& claims_json,
                        const std::string& signature) {
  // Header and claims are encoded here, but the signature is appended as it stands, so a caller
  // passes a segment already in token form. With "" the result ends in a dot and still has three
  // segments.
  return Base64UrlEncode(header_json) + "." + Base64UrlEncode(claims_json) + "." + signature;
}

TEST(JwtTest, SignedTokenVerifiesAndCarriesItsClaims) {
  Ordered claims = {{"deviceId", "dev-1"}, {"exp", core::ToUnixSeconds(Now() + 1h)}};
  std::string token = Token("secret", claims);
  // The parsed claims come back only when the token holds; otherwise the result carries an error
  // whose message is printed here.
  auto verified = VerifyHS256(token, "secret", Now());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ((*verified)["deviceId"], "dev-1");
  // The header is exactly {"alg":"HS256","typ":"JWT"}.
  EXPECT_EQ(Base64UrlDecode(token.substr(0, token.find('.'))).value(),
            R"({"alg":"HS256","typ":"JWT"})");
}

TEST(JwtTest, RefusesWhatDoesNotHold) {
  const int64_t now = core::ToUnixSeconds(Now());
  // The 60 seconds of life keep expiry from being the reason when a row built from this token is
  // refused.
  std::string good = Token("secret", {{"deviceId", "d"}, {"exp", now + 60}});
  std::string body = good.substr(good.find('.') + 1);
  body = body.substr(0, body.find('.'));
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
  };
  // The time limits are tested at their edges. With exp equal to now the token has already
  // expired, so it is good only while the clock is below exp. The text and number rows show that a
  // correctly signed token still fails if exp or deviceId has the wrong JSON type.
  const Case cases[] = {
      {"other secret", good, "another"},
      {"empty secret", good, ""},
      {"expired", Token("secret", {{"exp", now - 1}}), "secret"},
      {"expires this second", Token("secret", {{"exp", now}}), "secret"},
      {"not yet valid", Token("secret", {{"nbf", now + 60}}), "secret"},
      {"alg none", ForgedToken(R"({"alg":"none","typ":"JWT"})", R"({"deviceId":"d"})", ""),
       "secret"},
      {"alg HS512 header on an HS256 signature",
       ForgedToken(R"({"alg":"HS512","typ":"JWT"})", R"({"deviceId":"d"})",
                   good.substr(good.rfind('.') + 1)),
       "secret"},
      {"tampered claims",
       good.substr(0, good.find('.') + 1) + Base64UrlEncode(R"({"deviceId":"x"})") +
           good.substr(good.rfind('.')),
       "secret"},
      {"two segments", good.substr(0, good.rfind('.')), "secret"},
      {"four segments", good + ".x", "secret"},
      {"exp as text", Token("secret", {{"exp", "tomorrow"}}), "secret"},
      {"deviceId as number", Token("secret", {{"deviceId", 5}}), "secret"},
      {"claims not an object", Token("secret", Ordered::array({1, 2})), "secret"},
      {"garbage", "not-a-token", "secret"},
  };
  // The row name goes into the trace, because a bare failed EXPECT_FALSE would not tell which
  // token was accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyHS256(c.token, c.secret, Now()));
  }
  // nbf is inclusive where exp is not: a token whose nbf is the current second already passes. The
  // clock has only moved on since now was read, so the check does not depend on timing.
  EXPECT_TRUE(VerifyHS256(Token("secret", {{"nbf", now}}), "secret", Now()));
  // Both time claims are optional. A signed token with an empty claims object verifies and,
  // lacking exp, has no end.
  EXPECT_TRUE(VerifyHS256(Token("secret", Ordered::object()), "secret", Now()));
}

// Hashes cannot be compared with a fixed text because bcrypt mixes a salt into them, so the test
// checks the readable prefix and leaves the rest to CheckPassword. A malformed stored hash counts
// as a mismatch.
TEST(PasswordTest, HashesWithCostTenAndChecks) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  // The prefix names the bcrypt variant, 2b, and the cost, 10. Changing the cost in HashPassword
  // means changing this and the same check in the settings test below.
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_TRUE(CheckPassword("correct horse", *hash));
  EXPECT_FALSE(CheckPassword("correct horsE", *hash));
  EXPECT_FALSE(CheckPassword("", *hash));
  EXPECT_FALSE(CheckPassword("correct horse", "not a hash"));
  // Longer than bcrypt reads: refused rather than cut short.
  EXPECT_FALSE(HashPassword(std::string(73, 'a')));
  // The explicit length of 3 matters: built from the literal alone, the string would stop at the
  // NUL and be just "a", which is an ordinary password.
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3)));
}

TEST(LoopbackTest, RecognisesLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.5.6.7", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.168.1.10", false}, {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1%eth0", false}, {"", false},
      {"localhost", false},
  };
  for (auto [ip, want] : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(IsLoopbackAddress(ip), want);
  }
}

// GoogleTest builds a new fixture object for each test, so every test here starts with its own
// node, and a password or secret changed in one does not reach the next.
class AuthApiTest : public ::testing::Test {
 protected:
  ApiNode node_;
};

TEST_F(AuthApiTest, FreshNodeLogsInWithTheEmptyPasswordOnly) {
  Reply ok = Send(node_.port(), "POST", "/api/login", R"({"password":""})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  ASSERT_TRUE(ok.body.ends_with("}\n"));
  // Verifying with the node's configured secret proves that login signs with that secret, and not
  // merely that it returns something shaped like a token.
  auto claims = VerifyHS256(ok.Json()["token"].get<std::string>(), node_.cfg().jwt_secret, Now());
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["deviceId"], node_.cfg().device_id);
  int64_t exp = (*claims)["exp"].get<int64_t>();
  // A login lasts 24 hours. The tolerance of 5 seconds covers the time between the server stamping
  // the token and this line reading the clock.
  EXPECT_NEAR(static_cast<double>(exp), static_cast<double>(core::ToUnixSeconds(Now() + 24h)), 5);
  // Exactly deviceId and exp: a claim added to the login token has to be added here too.
  EXPECT_EQ(claims->size(), 2u);

  Reply wrong = Send(node_.port(), "POST", "/api/login", R"({"password":"guess"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "Invalid password\n");
}

TEST_F(AuthApiTest, LoginRefusesBadBodies) {
  // "[]" and "null" are valid JSON but not objects, and a numeric password has the wrong type.
  // They get 400 like broken JSON, which keeps a malformed request apart from a wrong password,
  // answered with 401.
  for (const char* body : {"", "{", "[]", R"({"password":5})", "null"}) {
    SCOPED_TRACE(body);
    Reply r = Send(node_.port(), "POST", "/api/login", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid request body\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(AuthApiTest, TokenCheckRules) {
  std::string token = node_.Login();
  // With the node's own secret the test can sign tokens that are wrong in their times alone, so
  // the expired and not-before rows are not refused for their signature.
  const std::string secret = node_.cfg().jwt_secret;
  const int64_t now = core::ToUnixSeconds(Now());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int want;
  };
  // Only the exact prefix "Bearer " is taken off the header; other text is treated as the token
  // itself. So a bare token passes, while "Token ..." and "bearer ..." fail because the scheme
  // word stays in front. The query parameter counts only when there is no header: a bad header is
  // not rescued by a good query token.
  const Case cases[] = {
      {"bearer header", {{"Authorization", "Bearer " + token}}, "", 200},
      {"header without prefix is taken whole", {{"Authorization", token}}, "", 200},
      {"another scheme word", {{"Authorization", "Token " + token}}, "", 401},
      {"lower-case bearer", {{"Authorization", "bearer " + token}}, "", 401},
      {"query parameter", {}, "?token=" + token, 200},
      {"header wins over query", {{"Authorization", "Bearer bad"}}, "?token=" + token, 401},
      {"no token", {}, "", 401},
      {"expired", {{"Authorization", "Bearer " + Token(secret, {{"exp", now - 5}})}}, "", 401},
      {"other secret",
       {{"Authorization", "Bearer " + Token("other", {{"exp", now + 60}})}},
       "",
       401},
      {"not before in the future",
       {{"Authorization", "Bearer " + Token(secret, {{"nbf", now + 60}})}},
       "",
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(node_.port(), "GET", "/api/config" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.want) << r.body;
    // The body is the same for each refusal, so a client cannot tell an expired token from a
    // forged or absent one.
    if (c.want == 401) {
      EXPECT_EQ(r.body, "Unauthorized\n");
    }
  }
}

TEST_F(AuthApiTest, SecretIsReadAtEveryRequest) {
  std::string token = node_.Login();
  EXPECT_EQ(node_.Call("GET", "/api/config").status, 200);
  // Changing the secret in the running configuration must take effect without a restart. The token
  // from before was signed with the old secret, so its signature no longer matches; a copy of the
  // secret kept from startup would make the next request pass.
  config::Update(node_.cfg(), [](config::Config& c) { c.jwt_secret = "rotated"; });
  Reply r = Send(node_.port(), "GET", "/api/config", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(AuthApiTest, UnprotectedAndProtectedRoutes) {
  Reply health = Send(node_.port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json");
  EXPECT_EQ(Send(node_.port(), "GET", "/metrics").status, 200);
  // These requests carry no token. The "{}" body is incomplete for a route such as POST
  // /api/folders, so an answer of 400 there would mean the body was looked at before the token. A
  // new protected route should get a row here.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/state"},
                                                        {"GET", "/api/config"},
                                                        {"POST", "/api/settings"},
                                                        {"POST", "/api/folders"},
                                                        {"GET", "/api/folders/list"},
                                                        {"DELETE", "/api/folders/x"},
                                                        {"GET", "/api/sync/activity"},
                                                        {"POST", "/api/open-url"},
                                                        {"GET", "/ws"}}) {
    SCOPED_TRACE(method + " " + target);
    Reply r = Send(node_.port(), method, target, "{}");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
  }
}

TEST_F(AuthApiTest, SetPasswordThenOldTokensStillPassAndEmptyPasswordFails) {
  std::string old_token = node_.Login();
  Reply set = node_.Call("POST", "/api/settings", R"({"newPassword":"s3cret"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, R"({"status":"ok"})");

  EXPECT_TRUE(node_.cfg().password_hash.starts_with("$2b$10$"));
  // The file is parsed back to make sure the new hash was written as well as kept in memory;
  // otherwise the password would be lost at the next start.
  auto saved = config::Parse(lorvane::testing::ReadFile(node_.config_path()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->password_hash, node_.cfg().password_hash);

  // Tokens depend on the signing secret and not on the password, so setting a password does not
  // end existing sessions.
  EXPECT_EQ(Send(node_.port(), "GET", "/api/config", "", {{"Authorization", "Bearer " + old_token}})
                .status,
            200);
  // The empty password is accepted only while no hash is stored. From the first password on it is
  // a wrong password like others.
  EXPECT_EQ(Send(node_.port(), "POST", "/api/login", R"({"password":""})").status, 401);
  EXPECT_EQ(Send(node_.port(), "POST", "/api/login", R"({"password":"nope"})").body,
            "Invalid password\n");
  EXPECT_EQ(Send(node_.port(), "POST", "/api/login", R"({"password":"s3cret"})").status, 200);
}

TEST_F(AuthApiTest, SettingsApplyOnlyWhatIsSent) {
  // The starting values differ from those a fresh node reports (no discovery server, false and 1),
  // so a field reset by accident shows up instead of matching its default.
  config::Update(node_.cfg(), [](config::Config& c) {
    c.custom_discovery_server = "wss://mine.example/ws";
    c.start_minimized = true;
    c.max_concurrent_downloads = 3;
  });
  struct Case {
    const char* body;
    std::function<void(const config::Config&)> check;
  };
  // The rows run in order against one node and build on each other: the null row expects 12
  // because the row before it set 12. An empty deviceName is ignored, but an empty
  // customDiscoveryServer clears the setting. Download counts below 1 are raised to 1, as with 0
  // and -5, and null means the same as a missing key.
  const Case cases[] = {
      {"{}",
       [](const config::Config& c) {
         EXPECT_EQ(c.device_name, "Test Node");
         EXPECT_EQ(c.custom_discovery_server, "wss://mine.example/ws");
         EXPECT_TRUE(c.start_minimized);
         EXPECT_EQ(c.max_concurrent_downloads, 3);
       }},
      {R"({"deviceName":""})",
       [](const config::Config& c) { EXPECT_EQ(c.device_name, "Test Node"); }},
      {R"({"deviceName":"Laptop"})",
       [](const config::Config& c) { EXPECT_EQ(c.device_name, "Laptop"); }},
      {R"({"startMinimized":false})",
       [](const config::Config& c) { EXPECT_FALSE(c.start_minimized); }},
      {R"({"minimizeToTray":true})",
       [](const config::Config& c) { EXPECT_TRUE(c.minimize_to_tray); }},
      {R"({"maxConcurrentDownloads":0})",
       [](const config::Config& c) { EXPECT_EQ(c.max_concurrent_downloads, 1); }},
      {R"({"maxConcurrentDownloads":-5})",
       [](const config::Config& c) { EXPECT_EQ(c.max_concurrent_downloads, 1); }},
      {R"({"maxConcurrentDownloads":12})",
       [](const config::Config& c) { EXPECT_EQ(c.max_concurrent_downloads, 12); }},
      {R"({"maxConcurrentDownloads":null})",
       [](const config::Config& c) { EXPECT_EQ(c.max_concurrent_downloads, 12); }},
      {R"({"deviceName":"X"})",
       [](const config::Config& c) {
         EXPECT_EQ(c.custom_discovery_server, "wss://mine.example/ws");
       }},
      {R"({"customDiscoveryServer":""})",
       [](const config::Config& c) { EXPECT_EQ(c.custom_discovery_server, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = node_.Call("POST", "/api/settings", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    c.check(node_.cfg());
    // What is in memory is what was saved.
    auto saved = config::Parse(lorvane::testing::ReadFile(node_.config_path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, config::Snapshot(node_.cfg()));
  }
}

TEST_F(AuthApiTest, SettingsRefuseWrongTypesAndChangeNothing) {
  std::string before = lorvane::testing::ReadFile(node_.config_path());
  config::Config in_memory = config::Snapshot(node_.cfg());
  // The last body pairs a wrong type with a valid field: startMinimized must not be applied when
  // deviceName is refused, so the body has to be read in full before anything changes. 1.5 is not
  // a whole number, and 99999999999999999999 does not fit in 64 bits.
  for (const char* body :
       {"", "not json", "[]", R"({"startOnBoot":"yes"})", R"({"maxConcurrentDownloads":1.5})",
        R"({"maxConcurrentDownloads":"3"})", R"({"maxConcurrentDownloads":99999999999999999999})",
        R"({"deviceName":7,"startMinimized":true})"}) {
    SCOPED_TRACE(body);
    Reply r = node_.Call("POST", "/api/settings", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid request body\n");
  }
  EXPECT_EQ(lorvane::testing::ReadFile(node_.config_path()), before);
  EXPECT_EQ(config::Snapshot(node_.cfg()), in_memory);
}

TEST_F(AuthApiTest, PasswordsBcryptCannotTakeWholeAreRefusedAndChangeNothing) {
  std::string before = lorvane::testing::ReadFile(node_.config_path());
  config::Config in_memory = config::Snapshot(node_.cfg());
  for (const std::string& password : {std::string(73, 'p'), std::string("ab\\u0000cd")}) {
    SCOPED_TRACE(password);
    // The new deviceName is valid by itself. It is sent along to show that a refused password
    // holds back the rest of the request too.
    Reply r = node_.Call("POST", "/api/settings",
                         R"({"deviceName":"Renamed","newPassword":")" + password + R"("})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Password must be at most 72 bytes and contain no NUL character\n");
  }
  EXPECT_EQ(lorvane::testing::ReadFile(node_.config_path()), before);
  EXPECT_EQ(config::Snapshot(node_.cfg()), in_memory);
  // 72 bytes is the longest password taken.
  EXPECT_EQ(
      node_.Call("POST", "/api/settings", R"({"newPassword":")" + std::string(72, 'p') + R"("})")
          .status,
      200);
}

TEST_F(AuthApiTest, StartOnBootIsPassedOnWhenPresent) {
  ASSERT_EQ(node_.Call("POST", "/api/settings", R"({"startOnBoot":true})").status, 200);
  ASSERT_EQ(node_.Call("POST", "/api/settings", R"({"deviceName":"n"})").status, 200);
  ASSERT_EQ(node_.Call("POST", "/api/settings", R"({"startOnBoot":false})").status, 200);
  // Three requests but two calls: the one that only renames the device must not repeat the current
  // start-on-boot value.
  EXPECT_EQ(node_.StartOnBootCalls(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(node_.cfg().start_on_boot);
}

TEST_F(AuthApiTest, SettingsSaveFailureAnswers500AndKeepsTheChangeInMemory) {
  // A directory where the file should be makes the save fail.
  std::filesystem::remove(node_.config_path());
  // The file had to be removed first, as a directory cannot be created where a file stands.
  std::filesystem::create_directory(node_.config_path());
  Reply r = node_.Call("POST", "/api/settings", R"({"deviceName":"Renamed"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to save configuration\n");
  // The change is applied before the save and is not rolled back, so after a 500 the running node
  // and the disk differ until a later save succeeds.
  EXPECT_EQ(node_.cfg().device_name, "Renamed");
}

TEST_F(AuthApiTest, ConfigAnswersTheCurrentSettingsInOrder) {
  Reply r = node_.Call("GET", "/api/config");
  ASSERT_EQ(r.status, 200);
  // Comparing the text fixes the key order as well as the values. customDiscoveryServer is left
  // out while it is empty, and below it appears between minimizeToTray and maxConcurrentDownloads.
  EXPECT_EQ(r.body, R"({"deviceName":"Test Node","startOnBoot":false,"startMinimized":false,)"
                    R"("minimizeToTray":false,"maxConcurrentDownloads":1})");
  ASSERT_EQ(node_
                .Call("POST", "/api/settings",
                      R"({"customDiscoveryServer":"wss://d.example/ws","startOnBoot":true})")
                .status,
            200);
  EXPECT_EQ(node_.Call("GET", "/api/config").body,
            R"({"deviceName":"Test Node","startOnBoot":true,"startMinimized":false,)"
            R"("minimizeToTray":false,"customDiscoveryServer":"wss://d.example/ws",)"
            R"("maxConcurrentDownloads":1})");
}

TEST(AuthRemoteTest, PasswordlessLoginOnlyFromLoopback) {
  ApiNode::Options options;
  options.listen_host = "";  // every interface, as the daemon listens
  ApiNode node(options);
  Reply local = Send(node.port(), "POST", "/api/login", R"({"password":""})");
  EXPECT_EQ(local.status, 200);

  std::string remote = NonLoopbackAddress();
  // The local half has already run by now; only the remote half needs a second address, which a
  // host without a network may lack.
  if (remote.empty()) GTEST_SKIP() << "no non-loopback address on this host";
  // Connecting through the host's own outside address makes the server see a client address that
  // is not loopback, though both ends are on one machine.
  Reply r = Send(node.port(), "POST", "/api/login", R"({"password":""})", {}, remote);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body,
            "No password is set: set a password on the device first to log in from another "
            "device\n");
  // A wrong password from elsewhere is still just a wrong password.
  EXPECT_EQ(Send(node.port(), "POST", "/api/login", R"({"password":"x"})", {}, remote).body,
            "Invalid password\n");

  // Once a password is set, it works from anywhere.
  ASSERT_EQ(node.Call("POST", "/api/settings", R"({"newPassword":"pw"})").status, 200);
  EXPECT_EQ(Send(node.port(), "POST", "/api/login", R"({"password":"pw"})", {}, remote).status,
            200);
}

}  // namespace
}  // namespace lorvane::api
