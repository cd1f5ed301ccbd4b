// The node's discovery client and pairing endpoints against a real discovery server on loopback.

#include "discovery/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/daemon.h"
#include "config/config.h"
#include "core/types.h"
#include "crypto/encoding.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "discovery/pairing.h"
#include "state/db.h"
#include "test_ca.h"
#include "testing/testing.h"

namespace lorvane::discovery {
namespace {

using lorvane::testing::TempDir;
using lorvane::testing::WaitUntil;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

std::string NewId() { return crypto::NewUUID().value(); }

// The discovery server program: $LORVANE_DISCOVERY, else the one built beside these tests.
std::string ServerProgram() {
  // A variable that is set but empty counts as unset and falls through to the built-in path.
  if (const char* env = std::getenv("LORVANE_DISCOVERY"); env != nullptr && *env != '\0') {
    return env;
  }
#ifdef LORVANE_DISCOVERY_PROGRAM
  return LORVANE_DISCOVERY_PROGRAM;
#else
  // The empty path makes the access check in ServerTest::SetUp fail, so without either setting the
  // server tests are skipped rather than failed.
  return "";
#endif
}

// Binding with port 0, left by the zeroed address, makes the kernel pick an unused port, which
// getsockname reads back. The socket is closed again because the server program has to bind the
// port itself.
unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A TCP connection to 127.0.0.1:`port`, or -1 when it is refused.
int DialLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On success the open descriptor passes to the caller, who must close it; a refused attempt
  // closes it here.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// A readiness probe that sends nothing, so it also works for a TLS server, whose /metrics cannot
// be read over plain HTTP.
bool Accepts(unsigned short port) {
  const int fd = DialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The answer of GET `path` on 127.0.0.1:`port`, or "" when the server cannot be reached.
std::string HttpGet(unsigned short port, const std::string& path) {
  const int fd = DialLoopback(port);
  if (fd < 0) return "";
  std::string answer;
  // HTTP/1.0 without keep-alive lets the server close the connection after its answer; the read
  // loop below relies on that to find the end.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  char buf[4096];
  // Stops at end of stream (0) or on an error (-1) and keeps what came so far. The status line and
  // headers stay in the answer, so the first body line also has a newline before it, as Metric's
  // search needs.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(fd);
  return answer;
}

// The real discovery server program on loopback (embedded store), serving wss/https when given
// a certificate and key file. Restart brings it back on the same port.
class LoopbackServer {
 public:
  // Port 0 stands for any free port. The choice is made once, so port_ stays the same across Stop
  // and Restart and URLs handed out earlier remain valid.
  explicit LoopbackServer(unsigned short port = 0, std::string tls_cert = "",
                          std::string tls_key = "")
      : port_(port != 0 ? port : FreePort()),
        tls_cert_(std::move(tls_cert)),
        tls_key_(std::move(tls_key)) {
    start();
  }
  ~LoopbackServer() { Stop(); }
  void Stop() {
    // Makes a second Stop, or the destructor after a Stop, do nothing. It also keeps -1 away from
    // kill, which would take it as every process it may signal. The waitpid below reaps the child
    // and returns only once it has exited, so its port is released before Restart starts a
    // successor.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void Restart() {
    Stop();
    start();
  }
  unsigned short port() const { return port_; }
  bool tls() const { return !tls_cert_.empty(); }
  // The WebSocket URL with `host` as the server's name.
  std::string ws(const std::string& host = "127.0.0.1") const {
    return std::string(tls() ? "wss" : "ws") + "://" + host + ":" + std::to_string(port_) + "/ws";
  }
  // A figure of the server's /metrics; -1 when it cannot be read (or the server speaks TLS).
  int64_t Metric(const std::string& name) const {
    const std::string text = HttpGet(port_, "/metrics");
    // The newline in front and the space behind make the whole name match at the start of a line,
    // so neither a comment line that mentions the name nor a longer name beginning with it is
    // taken. From "\nlorvane_discovery_registered 11" the result is 11.
    const std::string key = "\n" + name + " ";
    const size_t at = text.find(key);
    // An unreachable server gives an empty text, hence -1. Callers that wait for a figure of 0 or
    // more therefore also wait for the server to answer.
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
  }

 private:
  // A separate void function because gtest's fatal assertions cannot be used in a constructor. A
  // failed start ends this function and marks the test as failed.
  void start() {
    const std::string program = ServerProgram();
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {program, "-port", port};
    if (tls()) args.insert(args.end(), {"-tls-cert", tls_cert_, "-tls-key", tls_key_});
    pid_ = ::fork();
    // The child asks for SIGKILL when its parent dies, so a crashed test run leaves no server
    // behind; the setting survives execv. If execv returns, _exit ends the child without running
    // the test program's exit handlers.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Standard output and standard error of the server both go to /dev/null and do not mix with
      // the test log.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // execv wants mutable pointers ended by a null one. They point into `args`, which must stay
      // unchanged from here until the call.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    // A TLS server is ready once it accepts connections; a plain one once it answers.
    ASSERT_TRUE(WaitUntil([&] {
      // Metric would stay at -1 for a TLS server, so waiting on it there would run into the
      // timeout.
      return tls() ? Accepts(port_) : Metric("lorvane_discovery_connections") >= 0;
    })) << program
        << " did not start";
  }
  unsigned short port_;
  std::string tls_cert_, tls_key_;
  // Above 0 while a server process is held; -1 before the first start and after Stop.
  pid_t pid_ = -1;
};

// Tests that need the server program; skipped when it is not there.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip issued in SetUp keeps the test body from running, so no test gets as far as forking a
    // program that cannot be executed.
    if (::access(ServerProgram().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no discovery server program (set LORVANE_DISCOVERY)";
    }
  }
};
// The empty subclasses give each group its own suite name while sharing the skip in SetUp.
class DiscoveryClientTest : public ServerTest {};
class PairingHandlerTest : public ServerTest {};
class DaemonDiscoveryTest : public ServerTest {};

// Short delays let the reconnect and heartbeat tests finish quickly. Tests that need another pace
// change single fields of the returned copy, as the back-off test does with reconnect_delays.
ClientOptions FastOptions() {
  ClientOptions options;
  options.reconnect_delays = {50ms, 100ms};
  options.heartbeat_interval = 100ms;
  options.close_wait = 200ms;
  options.handshake_timeout = 5s;
  return options;
}

// One node's identity and its running client.
struct TestNode {
  std::string id = NewId();
  crypto::Keypair keys = crypto::GenerateKeypair().value();
  // Null until Start, which must come before ConnectAndRun.
  std::unique_ptr<Client> client;

  // `urls` must hold at least one entry: the first becomes the primary server and the rest the
  // fallbacks, in order. The ids in `paired` are the devices this node declares as paired when it
  // registers.
  void Start(const std::vector<std::string>& urls, std::vector<std::string> paired = {},
             ClientOptions options = FastOptions(), bool with_keys = true) {
    RegisterPayload self{id, "node-" + id.substr(0, 4), {"10.1.1.1"}, "", std::move(paired)};
    std::vector<std::string> fallbacks(urls.begin() + 1, urls.end());
    client = std::make_unique<Client>(urls.front(), fallbacks, self,
                                      with_keys ? std::optional(keys) : std::nullopt, options);
  }
  // Stops at a failed Connect without calling Run, so a test that starts with no server has to
  // call the two itself. The wait is needed because authentication completes only after Run.
  bool ConnectAndRun() {
    if (!client->Connect()) return false;
    client->Run();
    return WaitUntil([&] { return client->IsConnected(); });
  }
};

// Two running clients that have declared each other as paired, both registered with the (plain)
// server. A client counts as connected once authenticated, before the server has taken its
// registration, and a request to a device not yet registered is refused.
void StartPaired(const LoopbackServer& server, TestNode& a, TestNode& b) {
  // The count before the start is the baseline, so the last wait looks for a rise of two: from 0
  // it waits for 2. The function uses fatal assertions, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  const int64_t registered = server.Metric("lorvane_discovery_registered");
  ASSERT_GE(registered, 0);
  // Each id is made when its TestNode is constructed, so A can name B before B has started.
  a.Start({server.ws()}, {b.id});
  b.Start({server.ws()}, {a.id});
  ASSERT_TRUE(a.ConnectAndRun());
  ASSERT_TRUE(b.ConnectAndRun());
  ASSERT_TRUE(
      WaitUntil([&] { return server.Metric("lorvane_discovery_registered") == registered + 2; }));
}

// Polls TryPop, overwriting `item` with each result. After a timeout the last try has left it
// empty, so the caller gets nullopt and can assert on it.
template <typename T>
std::optional<T> PopWithin(core::BoundedQueue<T>& queue, milliseconds timeout = 10s) {
  std::optional<T> item;
  WaitUntil([&] { return (item = queue.TryPop()).has_value(); }, timeout);
  return item;
}

// StartPaired gives the mutual declaration. The two pops rely on queue order: B's arrival comes
// first, and the next event must be its departure.
TEST_F(DiscoveryClientTest, PairedNodesLearnOfEachOtherAndOfGoingOffline) {
  LoopbackServer server;
  TestNode a, b;
  ASSERT_NO_FATAL_FAILURE(StartPaired(server, a, b));

  auto online = PopWithin(a.client->PeerEvents);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->id, b.id);
  EXPECT_EQ(online->status, "online");
  EXPECT_THAT(online->addresses, ::testing::ElementsAre("10.1.1.1"));

  b.client->Close();
  auto offline = PopWithin(a.client->PeerEvents);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->id, b.id);
  EXPECT_EQ(offline->status, "offline");
}

TEST_F(DiscoveryClientTest, WithoutKeypairStaysUnauthenticated) {
  LoopbackServer server;
  TestNode a;
  a.Start({server.ws()}, {}, FastOptions(), /*with_keys=*/false);
  ASSERT_TRUE(a.client->Connect());
  a.client->Run();
  // That something does not happen can only be shown by letting the whole time pass, so this wait
  // costs its full 500 ms when the test succeeds.
  EXPECT_FALSE(WaitUntil([&] { return a.client->IsConnected(); }, 500ms));
  auto refused = a.client->RequestRelay(NewId(), "relay-x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not connected or authenticated");
  // Operations that only need a connection still go out.
  EXPECT_TRUE(a.client->CloseRelay("relay-x"));
}

TEST_F(DiscoveryClientTest, FallsBackInOrderAndReportsAllFailing) {
  LoopbackServer server;
  // Started and stopped only to get a port on which nothing listens any more, so that dialling it
  // is refused at once.
  LoopbackServer gone;
  const std::string refused = gone.ws();
  gone.Stop();
  TestNode a;
  // Connect has to pass over an unparsable URL and then a refused one before it reaches the live
  // server, which ActiveURL must name.
  a.Start({"not a url", refused, server.ws()});
  ASSERT_TRUE(a.client->Connect());
  EXPECT_EQ(a.client->ActiveURL(), server.ws());

  TestNode b;
  // The refused server comes first and the bad scheme last. The expected message therefore also
  // shows that the error quoted is that of the last URL tried.
  b.Start({refused, "ftp://x/ws"});
  auto failed = b.client->Connect();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("all discovery servers failed: invalid URL \"ftp://x/ws\""));
}

TEST_F(DiscoveryClientTest, ReconnectsAndRegistersAgainAfterServerRestart) {
  LoopbackServer server;
  TestNode a;
  a.Start({server.ws()});
  ASSERT_TRUE(a.ConnectAndRun());
  server.Stop();
  // The client has to notice the loss before the server returns; otherwise the next check could
  // pass on the old session.
  ASSERT_TRUE(WaitUntil([&] { return !a.client->IsConnected(); }));
  server.Restart();
  EXPECT_TRUE(WaitUntil([&] { return a.client->IsConnected(); }));
  // IsConnected shows only that the new session is authenticated. The registered count shows that
  // the client also sent its registration again.
  EXPECT_TRUE(WaitUntil([&] { return server.Metric("lorvane_discovery_registered") == 1; }));
}

TEST_F(DiscoveryClientTest, StartsWithoutServerAndConnectsWhenItAppears) {
  // This first server only reserves a port that is known to be usable; `again` below takes the
  // same one, so the client's URL stays right.
  LoopbackServer server;
  const std::string url = server.ws();
  const auto port = server.port();
  server.Stop();
  TestNode a;
  a.Start({url});
  ASSERT_FALSE(a.client->Connect());
  // Run is called although Connect failed: its background work has to keep trying until a server
  // appears. ConnectAndRun would have returned before this step.
  a.client->Run();
  LoopbackServer again(port);
  EXPECT_TRUE(WaitUntil([&] { return a.client->IsConnected(); }));
}

TEST_F(DiscoveryClientTest, CloseDuringBackoffEndsAtOnceAndNeverReconnects) {
  LoopbackServer server;
  ClientOptions slow = FastOptions();
  // With a single delay of ten minutes the client is certain to be waiting in back-off when Close
  // is called, and a Close that waited it out would be noticed.
  slow.reconnect_delays = {std::chrono::minutes(10)};
  TestNode a;
  a.Start({server.ws()}, {}, slow);
  ASSERT_TRUE(a.ConnectAndRun());
  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !a.client->IsConnected(); }));
  a.client->Close();
  // A repeated Close must do no harm.
  a.client->Close();
  // The server is back on the same port, so only the Close keeps the client away.
  server.Restart();
  EXPECT_FALSE(
      WaitUntil([&] { return server.Metric("lorvane_discovery_connections") > 0; }, 300ms));
  a.client.reset();  // joins the tasks: a back-off wait still running would hang here
}

// The heartbeat interval is 100 ms here, and asking for two counted datagrams shows that the beat
// repeats instead of being sent once.
TEST_F(DiscoveryClientTest, UdpHeartbeatsCarryTheSessionToken) {
  LoopbackServer server;
  TestNode a;
  a.Start({server.ws()});
  ASSERT_TRUE(a.ConnectAndRun());
  // The server counts only datagrams "HEARTBEAT <token>" with the token of a live session.
  EXPECT_TRUE(
      WaitUntil([&] { return server.Metric("lorvane_discovery_udp_heartbeats_total") >= 2; }));
}

TEST_F(DiscoveryClientTest, FullQueueDropsEventsAndKeepsReading) {
  LoopbackServer server;
  TestNode a;
  // Eleven is one more than the ten events the queue is expected to hold.
  std::vector<TestNode> others(11);
  std::vector<std::string> ids;
  for (auto& o : others) ids.push_back(o.id);
  for (auto& o : others) {
    o.Start({server.ws()}, {a.id});
    ASSERT_TRUE(o.ConnectAndRun());
  }
  // All eleven must be registered before A starts. Then A learns of them from one all_peers
  // message, which overfills the queue in a single go.
  ASSERT_TRUE(WaitUntil([&] { return server.Metric("lorvane_discovery_registered") == 11; }));
  a.Start({server.ws()}, ids);
  ASSERT_TRUE(a.ConnectAndRun());
  // all_peers names 11 devices: ten are queued, the eleventh dropped.
  ASSERT_TRUE(WaitUntil([&] { return a.client->PeerEvents.size() == 10; }));
  // Nothing pops in the meantime, so the size staying at ten shows that the eleventh event was
  // dropped and not merely late.
  EXPECT_FALSE(WaitUntil([&] { return a.client->PeerEvents.size() > 10; }, 200ms));
  // Empties the queue so that the next event finds room. The offline notice that follows then
  // proves that the client went on reading after the drop.
  while (a.client->PeerEvents.TryPop()) {
  }
  others[0].client->Close();
  auto offline = PopWithin(a.client->PeerEvents);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, "offline");
}

TEST_F(DiscoveryClientTest, RelaySessionCarriesDataBothWaysAndCloses) {
  LoopbackServer server;
  TestNode a, b;
  ASSERT_NO_FATAL_FAILURE(StartPaired(server, a, b));

  // No such session was requested, so the wait ends by time. Its message differs from the "relay
  // error: " that a refused request gives further down.
  auto timeout = a.client->WaitForRelayConnected("relay-none", 100ms);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().message(), "timeout waiting for relay connection");

  ASSERT_TRUE(a.client->RequestRelay(b.id, "relay-1"));
  auto connected = a.client->WaitForRelayConnected("relay-1", 10s);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->peer_id, b.id);
  // B asked for nothing and learns of the session from its event queue, with A named as its peer.
  auto other_end = PopWithin(b.client->RelayConnectedEvents);
  ASSERT_TRUE(other_end);
  EXPECT_EQ(other_end->peer_id, a.id);

  // The explicit length keeps the literal's leading zero byte, at which a C string would end.
  // Three bytes encode to exactly four base64 characters without padding, and that text must reach
  // B unchanged.
  const std::string data = crypto::Base64Encode(std::string("\x00\x01\x02", 3));
  EXPECT_EQ(data.size(), 4u);
  ASSERT_TRUE(a.client->SendRelayData("relay-1", data));
  auto received = PopWithin(b.client->RelayEvents);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->session_id, "relay-1");
  EXPECT_EQ(received->data, data);

  // The end that did not open the session closes it, and the other end is told.
  ASSERT_TRUE(b.client->CloseRelay("relay-1"));
  auto closed = PopWithin(a.client->RelayClosedEvents);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->session_id, "relay-1");

  // A target that is not online gives a relay error, which ends the wait.
  ASSERT_TRUE(a.client->RequestRelay(NewId(), "relay-2"));
  auto failed = a.client->WaitForRelayConnected("relay-2", 10s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("relay error: "));
}

TEST_F(DiscoveryClientTest, ConnectionRequestReachesTargetAndAnswerComesBack) {
  LoopbackServer server;
  TestNode a, b;
  ASSERT_NO_FATAL_FAILURE(StartPaired(server, a, b));
  a.client->SetPublicAddress("203.0.113.5:50051");

  ASSERT_TRUE(a.client->RequestConnection(b.id, "revconn-1"));
  auto request = PopWithin(b.client->ConnectionRequestEvents);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requester_id, a.id);
  EXPECT_EQ(request->request_id, "revconn-1");
  EXPECT_THAT(request->addresses, ::testing::ElementsAre("10.1.1.1"));
  EXPECT_EQ(request->public_addr, "203.0.113.5:50051");

  // The answer goes back by the requester's id and carries the same request id, by which A can
  // match it to what it asked.
  ASSERT_TRUE(b.client->RespondToConnectionRequest("revconn-1", a.id, false, "not paired"));
  auto response = PopWithin(a.client->ConnectionResponseEvents);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, "revconn-1");
  EXPECT_FALSE(response->accepted);
  EXPECT_EQ(response->error, "not paired");
}

TEST(DiscoveryMessagesTest, WireFormOfOutgoingRecords) {
  // Texts are compared, so the order of members counts too. Empty addresses are written as null,
  // an empty public address is left out, and an empty list of paired devices is written as [].
  EXPECT_EQ(EncodeMessage("register", ToJson(RegisterPayload{"id1", "n", {}, "", {}})),
            R"({"type":"register","payload":{"id":"id1","name":"n","addresses":null,)"
            R"("pairedDevices":[]}})");
  // An empty error is left out altogether, while `accepted` is written as a plain boolean.
  EXPECT_EQ(
      EncodeMessage("connection_response", ToJson(ConnectionResponsePayload{"r", "q", true, ""})),
      R"({"type":"connection_response","payload":{"requestId":"r","requesterId":"q",)"
      R"("accepted":true}})");
  // Mistyped members read as empty instead of failing the message.
  auto update = ReadPeerUpdate(nlohmann::json::parse(R"({"id":5,"addresses":["a",1],"x":1})"));
  // The number 5 is no string, so the id stays empty; the 1 in the address list is skipped while
  // "a" is kept, and the unknown member "x" is ignored.
  EXPECT_EQ(update.id, "");
  EXPECT_THAT(update.addresses, ::testing::ElementsAre("a"));
}

// --- Pairing endpoints ---

// A node's configuration, database and pairing handler pointed at the server.
// The server hands out PINs only to devices connected with the key they name.
struct PairingNode {
  TestNode identity;  // declared first: the handler's background tasks may use its client
  TempDir dir;
  config::Config cfg;
  // Members are destroyed in reverse order, so the handler goes first, before the database, the
  // configuration and the directory that holds the file.
  std::unique_ptr<state::DB> db;
  std::unique_ptr<PairingHandler> handler;
  TlsOptions tls;
  std::string server_url;

  // `trust` and `host` choose how the node reaches a TLS server: the authority it trusts and
  // the name it calls the server by.
  explicit PairingNode(const LoopbackServer& server, TlsOptions trust = {},
                       const std::string& host = "127.0.0.1")
      : tls(std::move(trust)), server_url(server.ws(host)) {
    // Id and keys are copied from `identity` so that the device the handler names is the one the
    // client authenticates as. With a mismatch the server would hand out no PIN.
    cfg.device_id = identity.id;
    cfg.device_name = "node-" + identity.id.substr(0, 4);
    cfg.custom_discovery_server = server_url;
    cfg.public_key = identity.keys.PublicKeyString();
    cfg.private_key = identity.keys.PrivateKeyString();
    db = state::NewDB(dir / "state.db").value();
    PairingOptions options;
    options.tls = tls;
    // The handler starts with no discovery client; Connect supplies it later. A node that never
    // connects can still enter another node's PIN.
    handler = std::make_unique<PairingHandler>(cfg, *db, nullptr, options);
  }
  // Connects this node's discovery client, so that pairing notices reach it.
  void Connect() {
    ClientOptions options = FastOptions();
    options.tls = tls;
    // No device is declared as paired at the start, so any later peer event comes from a pairing
    // made during the test.
    identity.Start({server_url}, {}, options);
    ASSERT_TRUE(identity.ConnectAndRun());
    handler->SetDiscoveryClient(identity.client.get());
  }
  // Calls an endpoint directly through a member pointer, without an HTTP listener. `id` goes where
  // the handlers look for path parameters; endpoints that take none get an empty string.
  api::HttpResponse Call(api::HttpResponse (PairingHandler::*fn)(api::HttpRequest&),
                         std::string body = "", std::string id = "") {
    api::HttpRequest request;
    request.body = std::move(body);
    request.params["id"] = std::move(id);
    return (handler.get()->*fn)(request);
  }
  std::string Pin() {
    auto reply = Call(&PairingHandler::GeneratePIN);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).value("pin", "");
  }
  std::vector<std::string> Devices() { return PairedDeviceIds(*db); }
};

TEST_F(PairingHandlerTest, PinPairsBothSidesAndUnpairRemovesThemAgain) {
  LoopbackServer server;
  PairingNode a(server), b(server);
  a.Connect();
  b.Connect();

  const std::string pin = a.Pin();
  ASSERT_EQ(pin.size(), 6u);
  // For the PIN 123456 the joined pieces give {"pin":"123456"}.
  auto paired = b.Call(&PairingHandler::PairWithPIN, R"({"pin":")" + pin + R"("})");
  ASSERT_EQ(paired.status, 200) << paired.body;
  auto answer = nlohmann::json::parse(paired.body);
  EXPECT_EQ(answer["deviceId"], a.cfg.device_id);
  EXPECT_EQ(answer["status"], "paired");
  EXPECT_EQ(answer["message"], "Successfully paired with " + a.cfg.device_name + "!");
  EXPECT_THAT(b.Devices(), ::testing::ElementsAre(a.cfg.device_id));

  auto event = PopWithin(a.identity.client->PairingEvents);
  ASSERT_TRUE(event);
  // No daemon loop runs here, so the test itself hands each queued event to the handler. A's row
  // for B appears through this call, while B's row for A came with its own PairWithPIN.
  a.handler->HandlePairingEvent(*event);
  EXPECT_THAT(a.Devices(), ::testing::ElementsAre(b.cfg.device_id));
  auto listed = nlohmann::json::parse(a.Call(&PairingHandler::ListDevices).body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["publicKey"], b.cfg.public_key);
  EXPECT_EQ(listed[0]["status"], "paired");

  // B unpairs: the signed notice reaches A through the server.
  auto removed = b.Call(&PairingHandler::RemoveDevice, "", a.cfg.device_id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(b.Devices().empty());
  auto unpaired = PopWithin(a.identity.client->UnpairEvents);
  ASSERT_TRUE(unpaired);
  EXPECT_EQ(unpaired->unpaired_by_id, b.cfg.device_id);
  a.handler->HandleUnpairEvent(*unpaired);
  EXPECT_TRUE(a.Devices().empty());
}

TEST_F(PairingHandlerTest, PairRequestsAnsweredAsTheDashboardExpects) {
  LoopbackServer server;
  // Only A gets a discovery client, since it must ask for PINs; B pairs without one.
  PairingNode a(server), b(server);
  a.Connect();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // PINs of five and seven digits sit on either side of the accepted six. The last case is well
  // formed but unknown, as the table runs before A has asked for any PIN.
  const Case cases[] = {
      {R"({"pin":"12345"})", 400, R"({"error":"Invalid PIN format"})"},
      {R"({"pin":"1234567"})", 400, R"({"error":"Invalid PIN format"})"},
      {"not json", 400, R"({"error":"Invalid request body"})"},
      {R"({"pin":"000000"})", 400, R"({"error":"Invalid or expired PIN"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = b.Call(&PairingHandler::PairWithPIN, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Error answers end in a newline, unlike the empty device list checked at the end.
    EXPECT_EQ(reply.body, c.answer + "\n");
  }

  const std::string own = a.Pin();
  auto self = a.Call(&PairingHandler::PairWithPIN, R"({"pin":")" + own + R"("})");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, "{\"error\":\"Cannot pair with yourself\"}\n");
  EXPECT_TRUE(a.Devices().empty());

  // Pairing twice keeps one row.
  for (int i = 0; i < 2; ++i) {
    // Each round gets a fresh PIN from A, so both calls succeed and the second meets a row that
    // already exists.
    auto reply = b.Call(&PairingHandler::PairWithPIN, R"({"pin":")" + a.Pin() + R"("})");
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_THAT(b.Devices(), ::testing::ElementsAre(a.cfg.device_id));

  // Unpairing a device that is not connected still removes everything locally.
  auto removed = b.Call(&PairingHandler::RemoveDevice, "", a.cfg.device_id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(b.Devices().empty());
  // An empty list must be written as an array and not as null.
  EXPECT_EQ(b.Call(&PairingHandler::ListDevices).body, "[]");
}

TEST_F(PairingHandlerTest, PairingNoticeWithoutOwnPinIsIgnored) {
  LoopbackServer server;
  PairingNode a(server);
  a.Connect();
  const PairingEvent stranger{NewId(), "stranger", crypto::GenerateKeypair()->PublicKeyString()};
  // A has asked for no PIN yet, so the notice matches nothing and must leave the database alone.
  a.handler->HandlePairingEvent(stranger);
  EXPECT_TRUE(a.Devices().empty());

  (void)a.Pin();
  // The very same event is accepted now. The only difference is A's own outstanding PIN.
  a.handler->HandlePairingEvent(stranger);
  EXPECT_THAT(a.Devices(), ::testing::ElementsAre(stranger.device_id));
  // The PIN is used up by the first notice.
  const PairingEvent second{NewId(), "second", stranger.public_key};
  a.handler->HandlePairingEvent(second);
  EXPECT_THAT(a.Devices(), ::testing::ElementsAre(stranger.device_id));
}

// --- TLS: wss and https verified against a test authority ---

// A discovery server serving TLS with a certificate issued by `ca` for `names`.
class TlsServer {
 public:
  // The certificate and key must be on disk before the server starts, because the program is given
  // only their paths.
  TlsServer(testing::TestCa& ca, const std::vector<std::string>& names) {
    const auto cert = ca.Issue(names);
    lorvane::testing::WriteFile(dir_ / "cert.pem", cert.cert_pem);
    lorvane::testing::WriteFile(dir_ / "key.pem", cert.key_pem);
    server_.emplace(0, (dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
  }
  LoopbackServer& server() { return *server_; }

 private:
  TempDir dir_;
  // Optional because it can be built only after the files exist. It is declared after dir_ so that
  // the server is stopped before the directory object goes.
  std::optional<LoopbackServer> server_;
};

// Trust in the authority `ca`, through a CA file in `dir`.
TlsOptions Trusting(const testing::TestCa& ca, const TempDir& dir) {
  // The returned options hold only the path of the file, so `dir` must outlive the clients that
  // use them.
  lorvane::testing::WriteFile(dir / "ca.pem", ca.cert_pem());
  return TlsOptions{(dir / "ca.pem").string()};
}

TEST_F(PairingHandlerTest, PairsOverWssAndHttpsWithAVerifiedCertificate) {
  testing::TestCa ca("Lorvane test authority");
  // The certificate needs both names, because A dials the address and B the host name, and each is
  // checked against the name it used.
  TlsServer tls(ca, {"127.0.0.1", "localhost"});
  LoopbackServer& server = tls.server();
  TempDir trust_dir;
  const TlsOptions trust = Trusting(ca, trust_dir);
  // One node names the server by its address, the other by its host name.
  PairingNode a(server, trust, "127.0.0.1"), b(server, trust, "localhost");
  // Makes sure that B really goes by host name; otherwise only the address would have been tested.
  ASSERT_THAT(b.server_url, ::testing::StartsWith("wss://localhost:"));
  a.Connect();  // authentication and register over wss
  b.Connect();

  const std::string pin = a.Pin();  // /api/pin/register over https
  ASSERT_EQ(pin.size(), 6u);
  auto paired = b.Call(&PairingHandler::PairWithPIN, R"({"pin":")" + pin + R"("})");
  ASSERT_EQ(paired.status, 200) << paired.body;  // /api/pin/pair over https
  auto event = PopWithin(a.identity.client->PairingEvents);
  ASSERT_TRUE(event);
  // Nothing in this test calls SetPairedDevices. The peer events awaited below therefore show that
  // the handlers passed the new pairing on to their clients.
  a.handler->HandlePairingEvent(*event);

  // Both now declare each other: the server tells each about the other.
  auto online = PopWithin(a.identity.client->PeerEvents);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->id, b.cfg.device_id);
  EXPECT_EQ(online->status, "online");
  EXPECT_THAT(online->addresses, ::testing::ElementsAre("10.1.1.1"));
  auto seen = PopWithin(b.identity.client->PeerEvents);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id, a.cfg.device_id);
}

TEST_F(DiscoveryClientTest, RefusesAServerWhoseCertificateIsForAnotherNameOrUntrusted) {
  testing::TestCa ca("Lorvane test authority");
  testing::TestCa stranger("Someone else");
  TempDir trust_dir;
  const TlsOptions trust = Trusting(ca, trust_dir);
  struct Case {
    const char* what;
    testing::TestCa* issuer;
    std::vector<std::string> names;
    TlsOptions client_trust;
  };
  // Each case breaks one thing only: the name, the issuer, or the client's knowledge of the
  // issuer. The unmentioned parts are right, so the failure can be put down to that one.
  const Case cases[] = {
      {"certificate for another name", &ca, {"other.example", "10.9.9.9"}, trust},
      {"certificate from an authority not trusted", &stranger, {"127.0.0.1", "localhost"}, trust},
      {"test authority without its CA file", &ca, {"127.0.0.1", "localhost"}, TlsOptions{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every pass has its own server and certificate, stopped at the end of the pass.
    TlsServer tls(*c.issuer, c.names);
    LoopbackServer& server = tls.server();
    TestNode node;
    ClientOptions options = FastOptions();
    options.tls = c.client_trust;
    node.Start({server.ws()}, {}, options);
    auto connected = node.client->Connect();
    ASSERT_FALSE(connected);
    EXPECT_THAT(connected.error().message(),
                ::testing::HasSubstr("tls: certificate verify failed"));

    // The https requests do not go through the WebSocket client, so their verification is checked
    // separately with the same trust.
    auto posted = HttpPost("https://127.0.0.1:" + std::to_string(server.port()) + "/api/pin/pair",
                           R"({"pin":"123456"})", 5s, c.client_trust);
    ASSERT_FALSE(posted);
    EXPECT_THAT(posted.error().message(), ::testing::HasSubstr("tls: certificate verify failed"));
  }
}

TEST(DiscoveryHttpUrlTest, FollowsTheServerUrl) {
  // ws becomes http and wss becomes https, a port is kept, and a final /ws is cut off. Any other
  // path, such as /base, stays.
  const std::pair<std::string, std::string> cases[] = {
      {"ws://10.0.0.1:8765/ws", "http://10.0.0.1:8765"},
      {"wss://d.example/ws", "https://d.example"},
      {"wss://d.example/base", "https://d.example/base"},
  };
  for (const auto& [server, want] : cases) {
    config::Config cfg;
    cfg.discovery_server = server;
    EXPECT_EQ(getDiscoveryHTTPUrl(cfg), want);
  }
}

// --- The daemon's consumers ---

TEST_F(DaemonDiscoveryTest, ConnectionRequestsOnlyFromPairedDevicesAreTakenUp) {
  LoopbackServer server;
  TempDir dir;
  auto cfg = config::Load(dir / "config.json");
  ASSERT_TRUE(cfg);
  cfg->custom_discovery_server = server.ws();
  // The daemon is told only the directory, so the file has to carry the server URL and the device
  // id that the stranger names below.
  ASSERT_TRUE(config::Save(dir / "config.json", *cfg));
  app::Daemon daemon({.config_dir = dir.path().string(), .port = "0", .grpc_port = "0"});
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(WaitUntil([&] { return daemon.discovery()->IsConnected(); }));

  // The server passes requests only between devices that declared each other; the daemon
  // declares the stranger here without having paired with it, as a careless server would act.
  TestNode stranger;
  stranger.Start({server.ws()}, {cfg->device_id});
  ASSERT_TRUE(stranger.ConnectAndRun());
  daemon.discovery()->SetPairedDevices({stranger.id});
  auto seen = PopWithin(stranger.client->PeerEvents);  // the server took the new declaration
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id, cfg->device_id);
  ASSERT_TRUE(stranger.client->RequestConnection(cfg->device_id, "revconn-1"));
  auto refused = PopWithin(stranger.client->ConnectionResponseEvents);
  ASSERT_TRUE(refused);
  // The server did pass this request on, so the refusal is the daemon's own decision, taken from
  // its database and not from what it declared.
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->error, "not paired");

  // Once paired, the daemon takes the request up.
  ASSERT_TRUE(
      daemon.db().AddPairedDevice(stranger.id, "friend", stranger.keys.PublicKeyString(), 1));
  // Writing the row to the database was enough: the running daemon needs neither a restart nor a
  // notice. The new request id tells this answer from the earlier refusal.
  ASSERT_TRUE(stranger.client->RequestConnection(cfg->device_id, "revconn-2"));
  auto accepted = PopWithin(stranger.client->ConnectionResponseEvents);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->request_id, "revconn-2");
  EXPECT_TRUE(accepted->accepted);
  daemon.Shutdown();
}

// A daemon with empty state pointed at `server`.
struct DaemonNode {
  TempDir dir;
  std::string id;
  std::unique_ptr<app::Daemon> daemon;

  // The default delay is read from a default-built DaemonOptions, so it follows the production
  // value. Failures here are non-fatal expectations, as gtest allows no fatal ones in a
  // constructor.
  explicit DaemonNode(const LoopbackServer& server,
                      milliseconds publish_delay = app::DaemonOptions{}.public_address_delay) {
    auto cfg = config::Load(dir / "config.json");
    EXPECT_TRUE(cfg);
    cfg->custom_discovery_server = server.ws();
    EXPECT_TRUE(config::Save(dir / "config.json", *cfg));
    id = cfg->device_id;
    daemon =
        std::make_unique<app::Daemon>(app::DaemonOptions{.config_dir = dir.path().string(),
                                                         .port = "0",
                                                         .grpc_port = "0",
                                                         .public_address_delay = publish_delay});
  }
  // Shuts the daemon down before the members are destroyed, while its directory still exists.
  ~DaemonNode() { daemon->Shutdown(); }
};

TEST_F(DaemonDiscoveryTest, PublicAddressReachesPairedPeersThroughTheServer) {
  LoopbackServer server;
  DaemonNode node(server);  // the production wait before publishing
  ASSERT_TRUE(node.daemon->Start());
  // Address discovery found the node's outside address before the publisher looks.
  node.daemon->manager().SetNATInfo("203.0.113.7:41000", peers::NATType::kFullCone);

  TestNode peer;
  peer.Start({server.ws()}, {node.id});
  ASSERT_TRUE(peer.ConnectAndRun());
  ASSERT_TRUE(node.daemon->db().AddPairedDevice(peer.id, "friend", peer.keys.PublicKeyString(), 1));
  // The peer declared the node when it started; this is the other half, without which the server
  // would not tell the peer about the node.
  node.daemon->discovery()->SetPairedDevices({peer.id});
  EXPECT_TRUE(WaitUntil([&] {
    // Updates from before the publishing may lack the address, so each poll drains the queue and
    // passes over them until one matches in both id and address.
    while (auto update = peer.client->PeerEvents.TryPop()) {
      if (update->id == node.id && update->public_addr == "203.0.113.7:41000") return true;
    }
    return false;
  }));
  EXPECT_EQ(node.daemon->discovery()->Registration().public_addr, "203.0.113.7:41000");
}

TEST_F(DaemonDiscoveryTest, PublisherHandsOverOnlyAKnownAddressAndStopsWhenAsked) {
  LoopbackServer server;
  DaemonNode node(server, std::chrono::hours(1));  // the daemon's own publisher stays waiting
  ASSERT_TRUE(node.daemon->Start());
  peers::Manager& manager = node.daemon->manager();
  discovery::Client& client = *node.daemon->discovery();
  ASSERT_TRUE(WaitUntil([&] { return client.IsConnected(); }));

  EXPECT_EQ(manager.GetNATInfo().nat_type, "Unknown");
  // A default stop token can never be stopped and the delay is zero, so this runs straight
  // through. True means that the wait was not cut short, even though there was no address to hand
  // over.
  EXPECT_TRUE(app::PublishPublicAddress({}, 0ms, manager, client));
  EXPECT_EQ(client.Registration().public_addr, "");

  manager.SetNATInfo("198.51.100.4:50051", peers::NATType::kSymmetric);
  EXPECT_EQ(manager.GetNATInfo().nat_type, "Symmetric");
  // Stop is requested before the call, so the hour's wait must end at once and give false. The
  // address is known by now, and still the registration has to stay empty.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(
      app::PublishPublicAddress(stopped.get_token(), std::chrono::hours(1), manager, client));
  EXPECT_EQ(client.Registration().public_addr, "");

  EXPECT_TRUE(app::PublishPublicAddress({}, 0ms, manager, client));
  EXPECT_EQ(client.Registration().public_addr, "198.51.100.4:50051");
}

TEST(NATTypeTest, NamesFollowTheNumbers) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "Unknown"},         {1, "None (Public IP)"}, {2, "Full Cone"}, {3, "Restricted Cone"},
      {4, "Port Restricted"}, {5, "Symmetric"},        {9, "Unknown"},
  };
  // The value 9 lies outside the named types and must read as "Unknown", the same as 0.
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(peers::ToString(static_cast<peers::NATType>(value)), name);
  }
}

}  // namespace
}  // namespace lorvane::discovery
