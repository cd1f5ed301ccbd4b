// The discovery server's protocol against real servers on loopback with real WebSocket clients:
// each scenario runs on the embedded store and on two instances sharing one redis-server, with
// the two nodes of a scenario on different instances where the backend has two.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "crypto/certificate.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "discovery/relay_frame.h"
#include "discovery/server_flags.h"
#include "discovery_testing.h"
#include "testing/testing.h"

namespace lorvane::discovery::testing {
namespace {

using lorvane::testing::WaitUntil;

// Short enough that three silent periods pass in 900 ms, yet long enough for a heartbeat every
// third of a period, 100 ms, to arrive in time.
constexpr auto kPeriod = std::chrono::milliseconds(300);

ServerOptions TestOptions() {
  ServerOptions o;
  o.hub.max_open_pins_per_device = 3;
  o.hub.pair_attempts_per_address = 1000;
  o.max_message_bytes = 256 << 10;
  return o;
}

// Runs each test against a fresh Cluster on the backend given by the parameter. A test that needs
// other options calls Start again from its body, which replaces the cluster made in SetUp, so
// nodes must be connected after that call.
class DiscoveryTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { Start(TestOptions()); }
  void Start(ServerOptions options) {
    // Destroying the old cluster first stops its servers and its Redis before the replacements
    // start; assigning straight away would have both running for a while.
    cluster_.reset();
    cluster_ = std::make_unique<Cluster>(GetParam(), options);
    // A skip raised during SetUp also keeps the test body from running, so the body can use the
    // cluster without checking it.
    if (!cluster_->ok()) GTEST_SKIP() << "redis-server not available";
  }
  // Two nodes on different instances (where there are two), each declaring the other.
  std::pair<Node, Node> PairedNodes() {
    Node a = cluster_->Connect(0);
    Node b = cluster_->Connect(1);
    // The order matters: a registers while b is still unknown, so b's registration is what makes
    // the pairing mutual and sends a its peer_update. That update is consumed below, so the next
    // one a test reads from a is news caused by the test itself.
    cluster_->Register(a, {b.device.id}, {"10.0.0.1"}, "alpha");
    cluster_->Register(b, {a.device.id}, {"10.0.0.2"}, "beta");
    a.ws->Next("peer_update");  // b came online
    return {std::move(a), std::move(b)};
  }
  std::unique_ptr<Cluster> cluster_;
};

// --- authentication ---

TEST_P(DiscoveryTest, AuthenticationRefusesBadAnswersAndClosesThePolicyWay) {
  Device device = Device::New();
  Device other = Device::New();
  struct Case {
    const char* name;
    // Builds the reply from the challenge just received, because a valid signature depends on it
    // and each connection gets a new one.
    std::function<Json(const std::string& challenge)> answer;
  };
  const Case cases[] = {
      {"good answer signed by another key",
       [&](const std::string& c) {
         // The signature is genuine but made with the device's key, while the reply then names
         // another public key, so the two no longer belong together.
         Json a = device.AuthResponse(c, UnixNow());
         a["publicKey"] = other.keys.PublicKeyString();
         return a;
       }},
      {"signature over another challenge",
       [&](const std::string&) { return device.AuthResponse("not-the-challenge", UnixNow()); }},
      {"time too far in the past",
       [&](const std::string& c) { return device.AuthResponse(c, UnixNow() - 3600); }},
      {"time too far ahead",
       [&](const std::string& c) { return device.AuthResponse(c, UnixNow() + 3600); }},
      {"device id not a UUID",
       [&](const std::string& c) {
         // The id is changed before AuthResponse runs, so the whole answer is built from the
         // altered id rather than patched afterwards. That leaves the form of the id as the thing
         // under test.
         Device bad = device;
         bad.id = "not-a-uuid";
         return bad.AuthResponse(c, UnixNow());
       }},
      {"upper-case device id",
       [&](const std::string& c) {
         Device bad = device;
         for (char& ch : bad.id) ch = static_cast<char>(std::toupper(ch));
         return bad.AuthResponse(c, UnixNow());
       }},
      {"time missing",
       [&](const std::string& c) {
         Json a = device.AuthResponse(c, UnixNow());
         a.erase("timestamp");
         return a;
       }},
      {"key of the wrong size",
       [&](const std::string& c) {
         Json a = device.AuthResponse(c, UnixNow());
         // Thirty-one bytes still encode to well-formed Base64, so it is the decoded length that
         // makes this key unacceptable.
         a["publicKey"] = crypto::Base64Encode(std::string(31, 'k'));
         return a;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused answer ends its connection, so each case needs a new one and cannot be influenced
    // by the case before it.
    auto ws = WsClient::Dial(cluster_->loop(), cluster_->port(0));
    auto challenge = ws->Next("auth_challenge");
    ASSERT_TRUE(challenge);
    ws->Send("auth_response", c.answer((*challenge)["challenge"]));
    EXPECT_TRUE(ws->Next("auth_failed"));
    // 1008 is the WebSocket close code for a policy violation.
    EXPECT_EQ(ws->WaitClosed(), 1008);
    // Checked after the close, when nothing more can arrive, so absence here is final.
    EXPECT_FALSE(ws->Has("auth_success"));
  }
}

TEST_P(DiscoveryTest, ChallengesAreFreshAndSingleUse) {
  Device device = Device::New();
  auto first = WsClient::Dial(cluster_->loop(), cluster_->port(0));
  auto second = WsClient::Dial(cluster_->loop(), cluster_->port(0));
  // Both challenges are fetched before either is answered, so the second connection still has its
  // own challenge pending when the first one's answer is replayed on it.
  std::string c1 = (*first->Next("auth_challenge"))["challenge"];
  std::string c2 = (*second->Next("auth_challenge"))["challenge"];
  EXPECT_NE(c1, c2);
  EXPECT_GE(c1.size(), 32u);

  Json answer = device.AuthResponse(c1, UnixNow());
  first->Send("auth_response", answer);
  ASSERT_TRUE(first->Next("auth_success"));
  // The same answer again, on the same connection or replayed on another, is refused.
  first->Send("auth_response", answer);
  EXPECT_TRUE(first->Next("auth_failed"));
  // This connection was challenged with c2 while the answer was made for c1, so a signature that
  // was valid a moment ago proves nothing here.
  second->Send("auth_response", answer);
  EXPECT_TRUE(second->Next("auth_failed"));
  EXPECT_EQ(second->WaitClosed(), 1008);
}

TEST_P(DiscoveryTest, AKnownDeviceKeepsItsKeyAndANewSessionReplacesTheOld) {
  auto [a, b] = PairedNodes();
  // Same id, another key, while a is online: refused on either instance.
  Device impostor = a.device;
  // The copy keeps a's id and gets a new key pair, so it can sign flawlessly but not as the device
  // the server already knows.
  impostor.keys = crypto::GenerateKeypair().value();
  // Instance 0 holds a's session. With two instances, number 1 can know a's key only through the
  // shared store, so this covers both places; on the embedded store both numbers lead to the same
  // server.
  for (int instance : {0, 1}) {
    Node fake = cluster_->Connect(instance, impostor);
    // Connect fills the token from auth_success alone, so an empty token means that authentication
    // did not succeed.
    EXPECT_TRUE(fake.udp_token.empty());
    EXPECT_EQ(fake.ws->WaitClosed(), 1008);
  }
  // Same id, same key: the new session takes over, the old one is closed normally and b sees
  // no "offline" flap.
  Node again = cluster_->Connect(1, a.device);
  EXPECT_FALSE(again.udp_token.empty());
  // 1000 is a normal closure, which lets a client tell being replaced from being refused with
  // 1008.
  EXPECT_EQ(a.ws->WaitClosed(), 1000);
  cluster_->Register(again, {b.device.id}, {"10.0.0.9"}, "alpha");
  auto update = b.ws->Next("peer_update");
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["status"], "online");
  // The new address marks this update as coming from the second session, since the first one
  // registered 10.0.0.1.
  EXPECT_EQ((*update)["addresses"], Json::array({"10.0.0.9"}));
  // After the barrier, an "offline" for the replaced session would already be in b's inbox, so its
  // absence shows that exactly one update was sent.
  cluster_->Sync(b);
  EXPECT_FALSE(b.ws->Has("peer_update"));
}

// --- presence ---

TEST_P(DiscoveryTest, MutuallyPairedNodesSeeEachOtherAndTheirAddresses) {
  Node a = cluster_->Connect(0);
  Node b = cluster_->Connect(1);
  // b is connected but has not registered yet, so a's list is empty even though a declares b.
  Json first = cluster_->Register(a, {b.device.id}, {"10.0.0.1", "192.168.1.4"}, "alpha");
  EXPECT_TRUE(first["peers"].empty());
  // Sent by hand because Register has no parameter for publicAddr.
  b.ws->Send("register", Json{{"id", b.device.id},
                              {"name", "beta"},
                              {"addresses", {"10.0.0.2"}},
                              {"publicAddr", "203.0.113.5:50051"},
                              {"pairedDevices", {a.device.id}}});
  auto all = b.ws->Next("all_peers");
  ASSERT_TRUE(all);
  // There is no publicAddr here because a sent none. The comparison is exact, so an added empty
  // field would fail it as well.
  Json expected_a = {{"id", a.device.id},
                     {"name", "alpha"},
                     {"addresses", {"10.0.0.1", "192.168.1.4"}},
                     {"status", "online"}};
  // The peers form an object keyed by device id, not an array.
  EXPECT_EQ((*all)["peers"], Json({{a.device.id, expected_a}}));
  auto update = a.ws->Next("peer_update");
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, Json({{"id", b.device.id},
                           {"name", "beta"},
                           {"addresses", {"10.0.0.2"}},
                           {"publicAddr", "203.0.113.5:50051"},
                           {"status", "online"}}));
}

TEST_P(DiscoveryTest, UndeclaredOrOneSidedPairingsSeeNothing) {
  Node a = cluster_->Connect(0);
  Node one_sided = cluster_->Connect(0);  // declares a; a does not declare it
  Node silent = cluster_->Connect(0);     // declares nobody
  cluster_->Register(a, {}, {"10.0.0.1"});
  EXPECT_TRUE(cluster_->Register(one_sided, {a.device.id})["peers"].empty());
  EXPECT_TRUE(cluster_->Register(silent, {})["peers"].empty());
  // A missing message proves nothing until the server has surely finished sending, hence the
  // barrier before each check for absence.
  cluster_->Sync(a);
  EXPECT_FALSE(a.ws->Has("peer_update"));
  // a now declares one_sided, which in turn stops declaring a: still nothing either way.
  cluster_->Register(one_sided, {});
  EXPECT_TRUE(cluster_->Register(a, {one_sided.device.id})["peers"].empty());
  cluster_->Sync(one_sided);
  EXPECT_FALSE(one_sided.ws->Has("peer_update"));
  // Nor can a relay or a connection request reach a device that has not declared the sender.
  a.ws->Send("relay_request", {{"targetPeerId", one_sided.device.id}, {"sessionId", "s1"}});
  // An offline target gives the same text, so the sender cannot learn from it whether the device
  // exists or has merely not declared it.
  EXPECT_EQ((*a.ws->Next("relay_error"))["error"], "peer not available");
  a.ws->Send("connection_request", {{"targetPeerId", one_sided.device.id}, {"requestId", "r1"}});
  // An unreachable target is reported as an ordinary refusal, so the requester needs no separate
  // error path for it.
  EXPECT_EQ((*a.ws->Next("connection_response"))["accepted"], false);
  cluster_->Sync(one_sided);
  EXPECT_FALSE(one_sided.ws->Has("relay_connected"));
  EXPECT_FALSE(one_sided.ws->Has("connection_request"));
}

TEST_P(DiscoveryTest, ClosingMakesANodeOfflineForItsPeers) {
  auto [a, b] = PairedNodes();
  b.ws->Close();
  auto update = a.ws->Next("peer_update");
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["id"], b.device.id);
  EXPECT_EQ((*update)["status"], "offline");
  // The addresses are emptied along with the status, so a peer is not left holding stale ones.
  EXPECT_EQ((*update)["addresses"], Json::array());
}

TEST_P(DiscoveryTest, SilenceForThreePeriodsEndsTheSessionUnlessUdpHeartbeatsArrive) {
  ServerOptions options = TestOptions();
  // Set before Start because the cluster takes its options when it is built; the one made in SetUp
  // is discarded.
  options.hub.heartbeat_period = kPeriod;
  Start(options);
  auto [a, b] = PairedNodes();
  ASSERT_FALSE(b.udp_token.empty());
  // Each datagram goes to the instance holding the node's session, and the token alone says whose
  // heartbeat it is.
  auto beat = [&](const Node& n) {
    SendUdp(cluster_->port(n.instance), "HEARTBEAT " + n.udp_token);
  };
  // UDP heartbeats alone keep both for twice the silence limit.
  auto until = std::chrono::steady_clock::now() + 6 * kPeriod;
  while (std::chrono::steady_clock::now() < until) {
    beat(a);
    beat(b);
    std::this_thread::sleep_for(kPeriod / 3);
  }
  EXPECT_FALSE(b.ws->closed());
  // Ties the survival to the datagrams: the server must have counted some on b's instance.
  EXPECT_GT(cluster_->server(b.instance).Stats().udp_heartbeats, 0u);
  // From now on b sends only datagrams with a wrong token, which keep nothing alive: b is
  // closed as going away, and a (still beating) hears that b is offline.
  auto deadline = std::chrono::steady_clock::now() + 10 * kPeriod;
  while (!b.ws->closed() && std::chrono::steady_clock::now() < deadline) {
    // a has to go on beating here. Otherwise it would fall silent along with b and could not
    // receive the offline update.
    beat(a);
    // The prefix keeps the datagram well formed but makes its token unknown, so it is the token
    // that gets rejected and not the syntax.
    SendUdp(cluster_->port(b.instance), "HEARTBEAT not-" + b.udp_token);
    std::this_thread::sleep_for(kPeriod / 3);
  }
  // The loop has already done the waiting, so no further time is allowed. 1001 is the "going away"
  // close code.
  EXPECT_EQ(b.ws->WaitClosed(0ms), 1001);
  beat(a);
  // Waiting one period is short enough that the beat just sent keeps a within its own silence
  // limit.
  auto update = a.ws->Next("peer_update", kPeriod);
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["status"], "offline");
  EXPECT_FALSE(a.ws->closed());
}

// --- PINs ---

TEST_P(DiscoveryTest, PinIsIssuedToAConnectedDeviceUsedOnceAndAnswersTheIssuer) {
  Node issuer = cluster_->Connect(0);
  cluster_->Register(issuer, {}, {}, "issuer");
  Device requester = Device::New();
  // The key has to match the one the issuer authenticated with; the id by itself is public and
  // proves nothing.
  Json identity = {{"deviceId", issuer.device.id},
                   {"name", "issuer"},
                   {"publicKey", issuer.device.keys.PublicKeyString()}};
  // Anyone else claiming the issuer's id (another key) gets no PIN.
  Json forged = identity;
  forged["publicKey"] = requester.keys.PublicKeyString();
  // Sent to the other instance, which does not hold the issuer's session, so the key check must
  // work across instances.
  EXPECT_EQ(HttpRequest(cluster_->port(1), "POST", "/api/pin/register", forged.dump()).status, 403);

  HttpReply issued = HttpRequest(cluster_->port(0), "POST", "/api/pin/register", identity.dump());
  ASSERT_EQ(issued.status, 200) << issued.text;
  std::string pin = issued.body["pin"];
  ASSERT_EQ(pin.size(), 6u);
  EXPECT_TRUE(std::all_of(pin.begin(), pin.end(), ::isdigit));
  // The PIN lives for 300 seconds by default; five seconds of slack absorb a slow run and the
  // rounding of the clock.
  EXPECT_NEAR(issued.body["expiresAt"].get<int64_t>(), UnixNow() + 300, 5);

  Json pair = {{"pin", pin},
               {"requesterId", requester.id},
               {"requesterName", "requester"},
               {"requesterPublicKey", requester.keys.PublicKeyString()}};
  // The PIN was issued on instance 0 and is redeemed on instance 1. With Redis, both the PIN and
  // the pairing_complete notice therefore have to cross between servers.
  HttpReply paired = HttpRequest(cluster_->port(1), "POST", "/api/pin/pair", pair.dump());
  ASSERT_EQ(paired.status, 200) << paired.text;
  EXPECT_EQ(paired.body, Json({{"success", true},
                               {"deviceId", issuer.device.id},
                               {"name", "issuer"},
                               {"publicKey", issuer.device.keys.PublicKeyString()}}));
  auto complete = issuer.ws->Next("pairing_complete");
  ASSERT_TRUE(complete);
  EXPECT_EQ(*complete, Json({{"deviceId", requester.id},
                             {"name", "requester"},
                             {"publicKey", requester.keys.PublicKeyString()}}));
  // Used: gone.
  EXPECT_EQ(HttpRequest(cluster_->port(0), "POST", "/api/pin/pair", pair.dump()).status, 404);
}

TEST_P(DiscoveryTest, PinRequestsAndAnswersHaveTheirErrors) {
  Node issuer = cluster_->Connect(0);
  cluster_->Register(issuer, {});
  Device requester = Device::New();
  Json identity = {{"deviceId", issuer.device.id},
                   {"name", "issuer"},
                   {"publicKey", issuer.device.keys.PublicKeyString()}};
  Json pair = {{"pin", "000000"},
               {"requesterId", requester.id},
               {"requesterName", "r"},
               {"requesterPublicKey", requester.keys.PublicKeyString()}};
  // Takes the object by value, so the valid template stays untouched and each resulting body
  // differs from it in exactly one field.
  auto with = [](Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j.dump();
  };
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  // Bodies of the wrong shape or type give 400. A PIN that is merely too short or not numeric
  // gives 404, the same answer as a well-formed PIN that does not exist.
  const Case cases[] = {
      {"/api/pin/register", "not json", 400},
      {"/api/pin/register", with(identity, "deviceId", "x"), 400},
      {"/api/pin/register", with(identity, "publicKey", "AAAA"), 400},
      {"/api/pin/pair", "[1,2]", 400},
      {"/api/pin/pair", with(pair, "requesterPublicKey", 7), 400},
      {"/api/pin/pair", with(pair, "pin", "12345"), 404},
      {"/api/pin/pair", with(pair, "pin", "abcdef"), 404},
      {"/api/unpair", "{}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(HttpRequest(cluster_->port(0), "POST", c.path, c.body).status, c.status);
  }
  // A known path with the wrong method gives 405, while an unknown path gives 404.
  EXPECT_EQ(HttpRequest(cluster_->port(0), "GET", "/api/pin/register").status, 405);
  EXPECT_EQ(HttpRequest(cluster_->port(0), "GET", "/nothing").status, 404);
  // 128 KiB of spaces is not JSON either, so getting 413 instead of 400 shows that the size is
  // judged before the content.
  EXPECT_EQ(
      HttpRequest(cluster_->port(0), "POST", "/api/pin/pair", std::string(128 << 10, ' ')).status,
      413);

  // At most three open PINs per device.
  for (int i = 0; i < 3; ++i) {
    // None of the requests above issued a PIN, so the count starts at zero. The three go to
    // instances 0, 1 and 0, so with Redis the limit holds only if the instances count together;
    // the fourth request is then refused.
    EXPECT_EQ(HttpRequest(cluster_->port(i), "POST", "/api/pin/register", identity.dump()).status,
              200);
  }
  EXPECT_EQ(HttpRequest(cluster_->port(1), "POST", "/api/pin/register", identity.dump()).status,
            429);
}

// Issues a PIN to a fresh connected device; returns the issuer and the PIN.
std::pair<Node, std::string> IssuePin(Cluster& cluster) {
  Node issuer = cluster.Connect(0);
  cluster.Register(issuer, {});
  Json identity = {{"deviceId", issuer.device.id},
                   {"name", "issuer"},
                   {"publicKey", issuer.device.keys.PublicKeyString()}};
  HttpReply issued = HttpRequest(cluster.port(0), "POST", "/api/pin/register", identity.dump());
  // An empty PIN stands for failure, so callers must check for it before they use the value.
  return {std::move(issuer), issued.status == 200 ? issued.body["pin"].get<std::string>() : ""};
}

Json PairBody(const std::string& pin) {
  // One identity serves all calls, so repeated attempts differ in the PIN alone.
  static const Device requester = Device::New();
  return {{"pin", pin},
          {"requesterId", requester.id},
          {"requesterName", "r"},
          {"requesterPublicKey", requester.keys.PublicKeyString()}};
}

TEST_P(DiscoveryTest, PairingAttemptsAreLimitedPerAddress) {
  ServerOptions options = TestOptions();
  options.hub.pair_attempts_per_address = 5;
  Start(options);
  // Must follow the restart, because the issuer's session and its PIN belong to the cluster that
  // is running now.
  auto [issuer, pin] = IssuePin(*cluster_);
  ASSERT_FALSE(pin.empty());
  for (int i = 0; i < 5; ++i) {
    // Adds 1 to 5 to the real PIN modulo one million, so no guess can hit it. A PIN of 999998
    // gives 999999, 000000, 000001, 000002 and 000003; the format restores the leading zeros that
    // stoi drops.
    std::string guess = fmt::format("{:06d}", (std::stoi(pin) + 1 + i) % 1000000);
    EXPECT_EQ(
        HttpRequest(cluster_->port(i), "POST", "/api/pin/pair", PairBody(guess).dump()).status,
        404);
  }
  // The sixth attempt from this address within the window is refused, even with the right PIN.
  EXPECT_EQ(HttpRequest(cluster_->port(0), "POST", "/api/pin/pair", PairBody(pin).dump()).status,
            429);
  // Makes sure that the refused attempt with the right PIN did not complete the pairing behind the
  // 429.
  cluster_->Sync(issuer);
  EXPECT_FALSE(issuer.ws->Has("pairing_complete"));
}

TEST_P(DiscoveryTest, GuessesAreLimitedPerPinAndNeverExtendAPinsLife) {
  ServerOptions options = TestOptions();
  // One second is long enough for the three guesses below and short enough for the test to outlive
  // it.
  options.hub.pin_life = std::chrono::seconds(1);
  options.hub.pair_attempts_per_pin = 2;
  Start(options);
  auto issued_at = std::chrono::steady_clock::now();
  auto [issuer, pin] = IssuePin(*cluster_);
  ASSERT_FALSE(pin.empty());
  // The guess must differ from the real PIN, which could itself be 000000.
  std::string wrong = PairBody(pin == "000000" ? "000001" : "000000").dump();
  EXPECT_EQ(HttpRequest(cluster_->port(0), "POST", "/api/pin/pair", wrong).status, 404);
  EXPECT_EQ(HttpRequest(cluster_->port(1), "POST", "/api/pin/pair", wrong).status, 404);
  // With a limit of two, the third try of the same digits gives 429 although no such PIN was
  // issued. Attempts are therefore counted against the digits that were guessed, and the high
  // per-address limit plays no part.
  EXPECT_EQ(HttpRequest(cluster_->port(0), "POST", "/api/pin/pair", wrong).status, 429);
  // Past its one-second life the PIN is gone, however it was guessed at.
  WaitUntil([&] { return std::chrono::steady_clock::now() - issued_at > 1200ms; }, 5s);
  EXPECT_EQ(HttpRequest(cluster_->port(1), "POST", "/api/pin/pair", PairBody(pin).dump()).status,
            404);
}

// --- unpair ---

TEST_P(DiscoveryTest, UnpairIsForwardedOnlyForAProvenRequester) {
  auto [a, b] = PairedNodes();
  // Over the WebSocket the session is the proof.
  a.ws->Send("unpair", {{"targetPeerId", b.device.id}});
  auto event = b.ws->Next("unpair_event");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, Json({{"unpairedById", a.device.id}, {"unpairedByName", "alpha"}}));
  // b stops seeing a at once.
  auto gone = b.ws->Next("peer_update");
  ASSERT_TRUE(gone);
  // a is still connected, so "offline" here means that b may no longer see it, not that its
  // session has ended.
  EXPECT_EQ((*gone)["status"], "offline");

  // Over HTTP only with a signature by the requester's key over the fields and a recent time.
  auto body = [&](const Device& signer, int64_t time) {
    std::string message =
        "unpair\n" + b.device.id + "\n" + a.device.id + "\n" + std::to_string(time) + "\nbeta";
    return Json{{"requesterId", b.device.id},
                {"requesterName", "beta"},
                {"targetPeerId", a.device.id},
                {"timestamp", time},
                {"signature", crypto::Base64Encode(signer.keys.Sign(message).value())}};
  };
  Json unsigned_body = {
      {"requesterId", b.device.id}, {"requesterName", "beta"}, {"targetPeerId", a.device.id}};
  Device stranger = Device::New();
  // The three refusals are a missing signature, a signature by a key that is not b's, and b's own
  // signature on a request an hour old.
  const std::pair<std::string, int> refused[] = {
      {unsigned_body.dump(), 401},
      {body(stranger, UnixNow()).dump(), 401},
      {body(b.device, UnixNow() - 3600).dump(), 401},
  };
  for (const auto& [request, status] : refused) {
    EXPECT_EQ(HttpRequest(cluster_->port(0), "POST", "/api/unpair", request).status, status);
  }
  // Refused requests must leave no trace at the target, which the barrier makes certain before the
  // accepted one is sent.
  cluster_->Sync(a);
  EXPECT_FALSE(a.ws->Has("unpair_event"));
  HttpReply ok =
      HttpRequest(cluster_->port(0), "POST", "/api/unpair", body(b.device, UnixNow()).dump());
  EXPECT_EQ(ok.status, 200) << ok.text;
  auto proven = a.ws->Next("unpair_event");
  ASSERT_TRUE(proven);
  EXPECT_EQ(*proven, Json({{"unpairedById", b.device.id}, {"unpairedByName", "beta"}}));
}

// --- relay ---

TEST_P(DiscoveryTest, RelayCarriesBytesInOrderBetweenTheTwoEndsOnly) {
  auto [a, b] = PairedNodes();
  // c declares both ends but neither declares c, so it is a connected outsider that knows the
  // session id.
  Node c = cluster_->Connect(0);
  cluster_->Register(c, {a.device.id, b.device.id});
  a.ws->Send("relay_request", {{"targetPeerId", b.device.id}, {"sessionId", "s1"}});
  auto at_a = a.ws->Next("relay_connected");
  auto at_b = b.ws->Next("relay_connected");
  // Both ends must have confirmed before data flows, and each confirmation names the other end.
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(*at_a, Json({{"sessionId", "s1"}, {"peerId", b.device.id}, {"peerName", "beta"}}));
  EXPECT_EQ(*at_b, Json({{"sessionId", "s1"}, {"peerId", a.device.id}, {"peerName", "alpha"}}));

  // A third node cannot write into or close the session.
  c.ws->Send("relay_data", {{"sessionId", "s1"}, {"data", "AAAA"}});
  // The outsider gets the error for an unknown session, so it does not learn that s1 exists.
  EXPECT_EQ((*c.ws->Next("relay_error"))["error"], "unknown relay session");
  c.ws->Send("relay_close", {{"sessionId", "s1"}});
  EXPECT_TRUE(c.ws->Next("relay_error"));

  // Both directions are interleaved to exercise them at the same time. The payload is the
  // message's index, with a "b" in front for the opposite direction, so a lost, repeated, swapped
  // or misdirected message shows up.
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    a.ws->Send("relay_data",
               {{"sessionId", "s1"}, {"data", crypto::Base64Encode(std::to_string(i))}});
    b.ws->Send("relay_data",
               {{"sessionId", "s1"}, {"data", crypto::Base64Encode("b" + std::to_string(i))}});
  }
  // Messages are taken in order of arrival, so the i-th one has to carry i.
  for (int i = 0; i < kMessages; ++i) {
    auto to_b = b.ws->Next("relay_data");
    auto to_a = a.ws->Next("relay_data");
    ASSERT_TRUE(to_b && to_a) << i;
    EXPECT_EQ(*to_b,
              Json({{"sessionId", "s1"}, {"data", crypto::Base64Encode(std::to_string(i))}}));
    EXPECT_EQ((*to_a)["data"], crypto::Base64Encode("b" + std::to_string(i)));
  }
  a.ws->Send("relay_close", {{"sessionId", "s1"}});
  EXPECT_EQ(*b.ws->Next("relay_closed"), Json({{"sessionId", "s1"}}));
  b.ws->Send("relay_data", {{"sessionId", "s1"}, {"data", "AAAA"}});
  // After the close, the other end is treated like an outsider: the session no longer exists for
  // it either.
  EXPECT_TRUE(b.ws->Next("relay_error"));
  cluster_->Sync(c);
  EXPECT_FALSE(c.ws->Has("relay_data"));
}

TEST_P(DiscoveryTest, RelayErrorsAndDisconnectsEndSessions) {
  auto [a, b] = PairedNodes();
  Device offline = Device::New();
  // The first target is a device that never connected; the second is reachable, so that refusal is
  // due to the empty session id.
  const std::pair<Json, std::string> failing[] = {
      {{{"targetPeerId", offline.id}, {"sessionId", "x1"}}, "peer not available"},
      {{{"targetPeerId", b.device.id}, {"sessionId", ""}}, "invalid sessionId"},
  };
  for (const auto& [request, error] : failing) {
    a.ws->Send("relay_request", request);
    auto e = a.ws->Next("relay_error");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["error"], error);
  }
  a.ws->Send("relay_request", {{"targetPeerId", b.device.id}, {"sessionId", "s2"}});
  // Waiting for b's confirmation makes sure that s2 is open before its id is asked for a second
  // time.
  ASSERT_TRUE(b.ws->Next("relay_connected"));
  a.ws->Send("relay_request", {{"targetPeerId", b.device.id}, {"sessionId", "s2"}});
  EXPECT_EQ((*a.ws->Next("relay_error"))["error"], "session id in use");
  // A rejected relay ends for the requester.
  b.ws->Send("relay_response", {{"sessionId", "s2"}, {"accepted", false}});
  EXPECT_EQ((*a.ws->Next("relay_error"))["error"], "relay rejected by peer");
  // A disconnect ends the other end's session.
  a.ws->Send("relay_request", {{"targetPeerId", b.device.id}, {"sessionId", "s3"}});
  ASSERT_TRUE(b.ws->Next("relay_connected"));
  // Closes the socket without a relay_close, so the server itself has to end the session for b.
  a.ws->Close();
  EXPECT_EQ(*b.ws->Next("relay_closed"), Json({{"sessionId", "s3"}}));
}

TEST_P(DiscoveryTest, RelaySessionsPerNodeAreLimited) {
  ServerOptions options = TestOptions();
  options.hub.relay_sessions_per_node = 2;
  Start(options);
  auto [a, b] = PairedNodes();
  for (std::string id : {"r1", "r2", "r3"}) {
    a.ws->Send("relay_request", {{"targetPeerId", b.device.id}, {"sessionId", id}});
  }
  ASSERT_TRUE(a.ws->Next("relay_connected"));
  ASSERT_TRUE(a.ws->Next("relay_connected"));
  // Replies come in the order of the requests: the first two fill the limit of two, and the error
  // names r3.
  EXPECT_EQ(*a.ws->Next("relay_error"),
            Json({{"sessionId", "r3"}, {"error", "too many relay sessions"}}));
}

TEST_P(DiscoveryTest, ASlowReaderHoldsItsSenderBackAndLosesNothing) {
  if (GetParam() == Backend::kRedis) GTEST_SKIP() << "back-pressure holds senders on one instance";
  // b only receives: a long heartbeat period keeps a slow (sanitizer) run from ending it.
  ServerOptions options = TestOptions();
  options.hub.heartbeat_period = std::chrono::minutes(10);
  Start(options);
  // Both nodes are on instance 0, because its Stats are what the test reads below.
  Node a = cluster_->Connect(0);
  Node b = cluster_->Connect(0);
  cluster_->Register(a, {b.device.id});
  cluster_->Register(b, {a.device.id});
  a.ws->Send("relay_request", {{"targetPeerId", b.device.id}, {"sessionId", "bp"}});
  ASSERT_TRUE(b.ws->Next("relay_connected"));
  // b stops reading once the relay is open, so forwarded data has nowhere to go but the socket
  // buffers and then the server's queue for b.
  b.ws->PauseReading(true);
  // 96 KiB of raw bytes become 131072 characters of Base64, which with the JSON around them stay
  // under the 256 KiB message limit.
  std::string chunk = crypto::Base64Encode(std::string(96 << 10, 'x'));
  constexpr int kChunks = 100;  // ~12.5 MiB of text, far over the server's 1 MiB high water
  for (int i = 0; i < kChunks; ++i) {
    a.ws->Send("relay_data", {{"sessionId", "bp"}, {"data", chunk}});
  }
  // The server stops reading a instead of queueing for b: it forwards a little over its queue
  // limit, not all of it, and neither connection is dropped.
  const uint64_t total = uint64_t{kChunks} * chunk.size();
  auto forwarded = [&] { return cluster_->server(0).Stats().relay_bytes; };
  // First shows that forwarding really began; without this, a relay that moves nothing would pass
  // the next check.
  ASSERT_TRUE(WaitUntil([&] { return forwarded() >= (1u << 20); }));
  // Here a timeout is the success: within a second the count must stay below half the total, which
  // is 6553600 of 13107200.
  EXPECT_FALSE(WaitUntil([&] { return forwarded() >= total / 2; }, 1s));
  EXPECT_FALSE(a.ws->closed());
  EXPECT_FALSE(b.ws->closed());
  b.ws->PauseReading(false);
  // Resuming must release everything that was held back, so all 100 chunks are expected, with a
  // generous wait for each on slow runs.
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(b.ws->Next("relay_data", 20s)) << i;
}

// --- connection requests ---

TEST_P(DiscoveryTest, ConnectionRequestsReachTheTargetAndAnswersTheRequester) {
  auto [a, b] = PairedNodes();
  // The sender claims a false identity on purpose. The request that b receives must carry the id
  // and the registered name of the session instead, while the remaining fields pass through as
  // sent.
  a.ws->Send("connection_request", {{"requesterId", "spoofed"},
                                    {"requesterName", "spoofed"},
                                    {"requestId", "rc1"},
                                    {"targetPeerId", b.device.id},
                                    {"addresses", {"10.0.0.1"}},
                                    {"publicAddr", ""}});
  auto request = b.ws->Next("connection_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, Json({{"requesterId", a.device.id},
                            {"requesterName", "alpha"},
                            {"requestId", "rc1"},
                            {"targetPeerId", b.device.id},
                            {"addresses", {"10.0.0.1"}},
                            {"publicAddr", ""}}));
  // Only the target answers, once.
  Node c = cluster_->Connect(0);
  cluster_->Register(c, {a.device.id});
  c.ws->Send("connection_response",
             {{"requestId", "rc1"}, {"requesterId", a.device.id}, {"accepted", true}});
  // c names the right request and requester, so it is refused for not being the target.
  EXPECT_TRUE(c.ws->Next("error"));
  b.ws->Send("connection_response",
             {{"requestId", "rc1"}, {"requesterId", a.device.id}, {"accepted", true}});
  auto response = a.ws->Next("connection_response");
  ASSERT_TRUE(response);
  EXPECT_EQ(*response,
            Json({{"requestId", "rc1"}, {"requesterId", a.device.id}, {"accepted", true}}));
  b.ws->Send("connection_response",
             {{"requestId", "rc1"}, {"requesterId", a.device.id}, {"accepted", true}});
  // The first answer used the request up, so an identical second one finds nothing to answer.
  EXPECT_TRUE(b.ws->Next("error"));
}

// --- malformed input ---

TEST_P(DiscoveryTest, MalformedMessagesAreAnsweredAndOversizedOnesEndOnlyTheirSession) {
  auto [a, b] = PairedNodes();
  const std::string bad[] = {"not json",
                             "[1,2,3]",
                             R"({"type":7})",
                             R"({"payload":{}})",
                             R"({"type":"register","payload":"text"})",
                             R"({"type":"relay_data","payload":{"sessionId":5}})",
                             R"({"type":"heartbeat","payload":{"timestamp":"x"}})"};
  // All are sent before any reply is read, so one bad message must not keep the server from
  // handling the next.
  for (const std::string& text : bad) a.ws->SendText(text);
  // The explicit length is needed because the second byte is zero; without it the string would end
  // after the first byte.
  a.ws->SendBinary(std::string("\xff\x00\x01", 3));
  // Eight malformed messages have been sent, and at least six plain error replies are required;
  // the loop does not look at which message each belongs to.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(a.ws->Next("error")) << i;
  EXPECT_FALSE(a.ws->closed());

  a.ws->SendText(std::string(512 << 10, 'x'));  // over the 256 KiB message limit
  // Closed with 1009 (too big); the client may see the reset of its unread write first.
  auto code = a.ws->WaitClosed();
  ASSERT_TRUE(code);
  EXPECT_TRUE(*code == 1009 || *code == 0) << *code;
  auto update = b.ws->Next("peer_update");
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["status"], "offline");
  // b still gets an answer from the server, so the oversized message cost nobody but its sender
  // the session.
  cluster_->Sync(b);
  EXPECT_FALSE(b.ws->closed());
}

TEST_P(DiscoveryTest, MessagesBeforeAuthenticationAreRefused) {
  auto ws = WsClient::Dial(cluster_->loop(), cluster_->port(0));
  ASSERT_TRUE(ws->Next("auth_challenge"));
  ws->Send("register", {{"id", "x"}, {"name", "x"}});
  // Two different requests are sent and both must be answered, which shows that the first refusal
  // does not close the connection, unlike a bad auth_response.
  ws->Send("relay_request", {{"targetPeerId", "x"}, {"sessionId", "y"}});
  EXPECT_EQ((*ws->Next("error"))["error"], "not authenticated");
  EXPECT_EQ((*ws->Next("error"))["error"], "not authenticated");
  EXPECT_FALSE(ws->Has("all_peers"));
}

TEST_P(DiscoveryTest, HealthAndMetricsAnswer) {
  Node a = cluster_->Connect(0);
  // The metric below counts registered nodes, so connecting alone would not be enough.
  cluster_->Register(a, {});
  HttpReply health = HttpRequest(cluster_->port(0), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, Json({{"status", "ok"}}));
  HttpReply metrics = HttpRequest(cluster_->port(0), "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The trailing newline is part of the match; without it a value such as 10 would pass as well.
  EXPECT_NE(metrics.text.find("lorvane_discovery_registered 1\n"), std::string::npos)
      << metrics.text;
}

INSTANTIATE_TEST_SUITE_P(Stores, DiscoveryTest,
                         ::testing::Values(Backend::kMemory, Backend::kRedis),
                         [](const auto& info) {
                           // Gives the two runs readable names in the test output instead of
                           // parameter indexes.
                           return info.param == Backend::kMemory ? "Embedded" : "RedisTwoInstances";
                         });

// --- TLS ---

TEST(DiscoveryTlsTest, ServesHttpsWithTheGivenCertificateAndRefusesBadFiles) {
  lorvane::testing::TempDir dir;
  auto cert = crypto::GenerateTLSCertificate(crypto::GenerateKeypair().value(), "localhost");
  ASSERT_TRUE(cert);
  lorvane::testing::WriteFile(dir / "cert.pem", cert->cert_pem);
  lorvane::testing::WriteFile(dir / "key.pem", cert->key_pem);
  auto store = NewMemoryStore();
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = "0";
  options.tls_cert = (dir / "cert.pem").string();
  // Certificate and key are passed as paths, so the temporary directory has to outlive both calls
  // to Start.
  options.tls_key = (dir / "key.pem").string();
  auto server = DiscoveryServer::Start(*store, options);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->tls());
  unsigned short port = (*server)->port();

  // The -k switch lets curl accept a certificate that no authority vouches for, -s keeps progress
  // output away, and the time limit stops a stalled handshake from hanging the test.
  std::string command =
      "curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(port) + "/health";
  std::string out;
  // If the command cannot be run, out stays empty and the comparison below fails.
  if (FILE* p = ::popen(command.c_str(), "r"); p != nullptr) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_EQ(out, R"({"status":"ok"})");
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(HttpRequest(port, "GET", "/health").status, 0);
  (*server)->Stop();

  // The certificate path stays valid, so the error must name the key as the part that failed to
  // load.
  options.tls_key = (dir / "missing.pem").string();
  auto bad = DiscoveryServer::Start(*store, options);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("failed to load TLS key"), std::string::npos)
      << bad.error().message();
}

// --- relay frames without a document ---

TEST(RelayFrameTest, TakesOnlyThePlainFormAndWritesWhatTheGeneralPathWould) {
  struct Case {
    std::string text;
    // False does not mean invalid: the reader declines the text and leaves it to the general JSON
    // path.
    bool taken;
  };
  // Whitespace between tokens and either key order are accepted. A space is allowed within the
  // session id but not within the data, which must look like Base64. The last cases are cut short
  // at various points, down to an empty text.
  const Case cases[] = {
      {R"({"type":"relay_data","payload":{"sessionId":"s-1","data":"QUJD+/=="}})", true},
      {R"( { "payload" : { "data" : "" , "sessionId" : "s 1" } , "type" : "relay_data" } )", true},
      {"{\"type\":\"relay_data\",\n\"payload\":{\"sessionId\":\"s\",\"data\":\"QQ==\"}}\n", true},
      // Escapes, other characters, other keys, repeated keys, other types and broken texts go
      // the general way.
      {R"({"type":"relay_data","payload":{"sessionId":"s\"1","data":"QQ=="}})", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QQ\u003d"}})", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":"Q Q"}})", false},
      {"{\"type\":\"relay_data\",\"payload\":{\"sessionId\":\"s\xc3\xa9\",\"data\":\"\"}}", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QQ==","x":1}})", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QQ=="},"x":"y"})", false},
      {R"({"type":"relay_data","type":"relay_data","payload":{"sessionId":"s1","data":""}})",
       false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1"}})", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":5}})", false},
      {R"({"type":"relay_close","payload":{"sessionId":"s1","data":""}})", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":""}} x)", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":"QQ==)", false},
      {R"({"type":"relay_data","payload":{"sessionId":"s1","data":""})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto frame = ReadRelayFrame(c.text);
    // Fatal on a mismatch, because the lines below read the frame and parse the text, which is
    // possible only for accepted cases.
    ASSERT_EQ(frame.has_value(), c.taken);
    if (!frame) continue;
    // The taken form means what a JSON parser reads in it.
    Json parsed = Json::parse(c.text);
    EXPECT_EQ(frame->session_id, parsed["payload"]["sessionId"].get<std::string>());
    EXPECT_EQ(frame->data, parsed["payload"]["data"].get<std::string>());
    // The comparison is byte for byte, so key order counts. ordered_json keeps the order of
    // insertion, whereas the library's default object type would sort payload before type.
    EXPECT_EQ(RelayFrameText(frame->session_id, frame->data),
              nlohmann::ordered_json(
                  {{"type", "relay_data"},
                   {"payload", {{"sessionId", frame->session_id}, {"data", frame->data}}}})
                  .dump());
  }
}

// --- command line ---

TEST(ServerFlagsTest, FlagsFollowTheTable) {
  struct Case {
    std::vector<std::string> args;
    // Minus one marks arguments that must parse; any other value is the exit status expected in
    // place of flags.
    int status;
    std::string port, redis, cert, host;
  };
  // Covers one dash and two, and values given after a space or an equals sign. A certificate
  // without its key is refused, as are an unknown flag and a flag without its value; asking for
  // help ends with status 0.
  const Case cases[] = {
      {{}, -1, "8765", "", "", ""},
      {{"-port", "9000"}, -1, "9000", "", "", ""},
      {{"-host", "127.0.0.1", "-port", "0"}, -1, "0", "", "", "127.0.0.1"},
      {{"--port=9001", "-redis", "redis://127.0.0.1:6380"},
       -1,
       "9001",
       "redis://127.0.0.1:6380",
       "",
       ""},
      {{"-tls-cert", "c.pem", "-tls-key", "k.pem"}, -1, "8765", "", "c.pem", ""},
      {{"-tls-cert", "c.pem"}, 2, "", "", "", ""},
      {{"-bogus"}, 2, "", "", "", ""},
      {{"-port"}, 2, "", "", "", ""},
      {{"-h"}, 0, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedServerFlags parsed = ParseServerFlags(c.args);
    if (c.status >= 0) {
      EXPECT_FALSE(parsed.flags);
      EXPECT_EQ(parsed.exit_status, c.status);
      // Requested help goes to output and complaints go to error. Finding a flag name in either
      // shows that the usage text was included.
      EXPECT_NE((c.status == 0 ? parsed.output : parsed.error).find("-tls-key"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(parsed.flags);
    // Fields a case does not set are compared too, so the defaults are checked along with it, such
    // as port 8765 when no port is given.
    EXPECT_EQ(parsed.flags->server.port, c.port);
    EXPECT_EQ(parsed.flags->redis_url, c.redis);
    EXPECT_EQ(parsed.flags->server.tls_cert, c.cert);
    EXPECT_EQ(parsed.flags->server.host, c.host);
  }
}

}  // namespace
}  // namespace lorvane::discovery::testing
