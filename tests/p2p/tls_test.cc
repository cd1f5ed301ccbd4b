// The transport: TLS 1.3 only, mutual certificates, the client's certificate check, and the
// ClientHello gate in front of the handshake.

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "p2p/client_hello.h"
#include "p2p_testing.h"

namespace lorvane::p2p {
namespace {

using testing::Identity;
using testing::MakeIdentity;
using testing::TestNode;

// The function to call is a template argument, so the deleter holds no state and a unique_ptr
// using it needs no function pointer. unique_ptr skips the deleter for a null pointer, so a failed
// SSL_CTX_new or SSL_new is not freed here.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<&SSL_free>>;

// Opens a blocking IPv4 connection to the loopback address and hands the descriptor to the caller,
// who must close it. The check is EXPECT rather than ASSERT because ASSERT returns without a value
// and does not compile in a function returning int. A failed connect is therefore recorded and the
// descriptor is still returned.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// The defaults describe a failure, so a version of 0 means that no handshake completed.
struct HandshakeOutcome {
  bool ok = false;
  int version = 0;    // negotiated protocol version when ok
  std::string error;  // OpenSSL's reason otherwise
};

// A plain OpenSSL client, as `openssl s_client` is, limited to the given versions and
// presenting `identity` when given.
HandshakeOutcome rawHandshake(int port, int min_version, int max_version,
                              const Identity* identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), min_version);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  // The client accepts whatever certificate the server shows, so the outcome depends on the
  // versions and on what the server decides about the client.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (identity != nullptr) {
    // The memory BIO reads straight from the string without copying it, so the string must outlive
    // the read. The parsed object is independent of the BIO and belongs to the caller.
    auto pemObject = [](const std::string& pem, auto read) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      auto* obj = read(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      return obj;
    };
    X509* cert = pemObject(identity->tls.cert_pem, PEM_read_bio_X509);
    EVP_PKEY* key = pemObject(identity->tls.key_pem, PEM_read_bio_PrivateKey);
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    // The context took its own references to the certificate and key, so these frees drop only the
    // local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // ALPN names are length-prefixed: 2 is the length of "h2", the name for HTTP/2 over TLS, which
  // gRPC speaks.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));
  int fd = connectTo(port);
  SslPtr ssl(SSL_new(ctx.get()));
  // A descriptor attached this way is not closed by SSL_free, which is why it is closed by hand
  // below.
  SSL_set_fd(ssl.get(), fd);
  HandshakeOutcome out;
  // OpenSSL's error queue belongs to the thread and is read oldest first. An entry left by earlier
  // work would otherwise be reported as the reason for this handshake's failure.
  ERR_clear_error();
  if (SSL_connect(ssl.get()) == 1) {
    out.ok = true;
    out.version = SSL_version(ssl.get());
  } else {
    // A handshake can fail without queuing an error, and code 0 has no reason string, hence the
    // fixed text.
    unsigned long code = ERR_get_error();
    out.error = code != 0 ? ERR_reason_error_string(code) : "handshake failed";
  }
  ERR_clear_error();
  ::close(fd);
  return out;
}

TEST(Tls13Test, ClientOfferingOnlyTls12IsRefusedWithProtocolVersionAlert) {
  TestNode node;
  auto out = rawHandshake(node.port, TLS1_VERSION, TLS1_2_VERSION, &node.identity);
  EXPECT_FALSE(out.ok);
  // This is OpenSSL's text for an alert received from the peer. It shows that the server answered
  // with protocol_version instead of just dropping the connection.
  EXPECT_EQ(out.error, "tlsv1 alert protocol version");
}

TEST(Tls13Test, Tls13ClientWithCertificateCompletesTheHandshake) {
  TestNode node;
  // The first round also offers TLS 1.2 and the second offers 1.3 alone. Both must settle on 1.3,
  // so offering an older version as well does no harm.
  for (int min_version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(min_version);
    auto out = rawHandshake(node.port, min_version, TLS1_3_VERSION, &node.identity);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.version, TLS1_3_VERSION);
  }
}

TEST(Tls13Test, ClientWithoutCertificateIsRefused) {
  TestNode node;
  // In TLS 1.3 the server's refusal of a missing certificate comes after the client's side of
  // the handshake, so a gRPC channel is what shows it.
  auto stranger = MakeIdentity();
  auto no_cert = grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(node.port), grpc::experimental::TlsCredentials([&] {
        grpc::experimental::TlsChannelCredentialsOptions o;
        // Chain verification and the host name check are off, which leaves the server's identity
        // to the verifier set below. The channel should then fail because of the missing client
        // certificate and not over the server's own.
        o.set_verify_server_certs(false);
        o.set_check_call_host(false);
        o.set_certificate_verifier(VerifyCertificateCallback(node.identity.id, nullptr));
        // The provider gets root certificates only and no key and certificate pair, so this client
        // has nothing to present. The stranger's certificate merely fills the root slot.
        o.set_certificate_provider(
            std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
                stranger.tls.cert_pem));
        o.watch_root_certs();
        return o;
      }()),
      ClientChannelArguments());
  // A refused channel keeps retrying, so the wait ends by running out its two seconds.
  EXPECT_FALSE(
      no_cert->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(2)));
}

TEST(Tls13Test, SilentAndNonTlsConnectionsAreClosed) {
  ServerOptions options;
  // A short timeout keeps the silent case quick, since that connection sends nothing for the
  // server to judge.
  options.hello_timeout = std::chrono::milliseconds(200);
  TestNode node(options);
  // The empty string stands for the silent client: the send is skipped and only the server's
  // timeout can end the connection.
  for (const std::string& sent : {std::string(), std::string("GET / HTTP/1.1\r\n\r\n")}) {
    SCOPED_TRACE(sent);
    int fd = connectTo(node.port);
    if (!sent.empty()) {
      ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
    }
    // The five-second receive limit is far above the 200 ms hello timeout. If the server never
    // closed, recv would return -1 and fail the check instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[16];
    // Zero means an orderly close. A reset or a timeout gives -1 and an alert gives a positive
    // count, so each of those fails.
    EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 0);  // closed by the server, nothing sent
    ::close(fd);
  }
  // The server still serves after that.
  auto peer = MakeIdentity();
  // A client that connects properly shows that the two rejected connections did not stop the
  // accepting side.
  EXPECT_NE(node.Connect(peer), nullptr);
}

TEST(VerifyCertificateTest, DialSucceedsOnlyForTheExpectedIdAndStoredKey) {
  TestNode server;
  TestNode dialler;  // its database holds what pairing stored about `server`
  const std::string target = "127.0.0.1:" + std::to_string(server.port);
  // Only the expected id varies between calls. The stored key is changed through the dialler's
  // database, so the order of the steps below matters.
  auto dial = [&](const std::string& expected) {
    return Dial(target, dialler.identity.tls, expected, dialler.db.get(), std::chrono::seconds(3));
  };
  // No key stored: the Common Name decides.
  EXPECT_TRUE(dial(server.identity.id).has_value());
  EXPECT_FALSE(dial(MakeIdentity().id).has_value());
  // The right key stored: accepted; another key stored: refused.
  dialler.Pair(server.identity);
  EXPECT_TRUE(dial(server.identity.id).has_value());
  // The UPDATE needs the row that Pair has just stored. It swaps in an unrelated key while the id
  // stays right, so the Common Name still matches and only the key can cause the refusal.
  ASSERT_TRUE(dialler.db->Exec("UPDATE devices SET public_key = ? WHERE peer_id = ?",
                               {MakeIdentity().public_key, server.identity.id}));
  auto refused = dial(server.identity.id);
  ASSERT_FALSE(refused.has_value());
  // The dial reports the expired deadline, not the certificate mismatch behind it. The exact
  // reasons are checked in the next test by calling the verifier directly.
  EXPECT_EQ(refused.error().message(), "failed to connect to " + target + ": deadline exceeded");
}

TEST(VerifyCertificateTest, ChecksReadLikeTheirCauses) {
  TestNode node;
  auto other = MakeIdentity();
  struct Case {
    std::string pem;
    std::string expected_id;
    // Compared as a prefix, so a message may carry further detail after this text.
    std::string want;  // empty: accepted
  } cases[] = {
      {"", node.identity.id, "no peer certificate presented"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", node.identity.id,
       "failed to parse peer certificate"},
      {other.tls.cert_pem, node.identity.id,
       "certificate CommonName (" + other.id + ") does not match expected Peer ID (" +
           node.identity.id + ")"},
      {node.identity.tls.cert_pem, node.identity.id, ""},
      {node.identity.tls.cert_pem, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto verdict = VerifyPeerCertificate(c.pem, c.expected_id, node.db.get());
    if (c.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // verdict that holds a value.
      EXPECT_TRUE(verdict.has_value()) << verdict.error().message();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().message().substr(0, c.want.size()), c.want);
    }
  }
  // Stores the node's own id with another identity's key. This has to follow the loop, because the
  // same certificate and id are expected to pass there.
  node.Pair(node.identity, other.public_key);
  auto wrong_key =
      VerifyPeerCertificate(node.identity.tls.cert_pem, node.identity.id, node.db.get());
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_EQ(wrong_key.error().message(),
            "certificate public key does not match the key stored for " + node.identity.id);
}

TEST(StartTest, UnreadableCredentialsFailStartWithoutServing) {
  TestNode node;
  config::Config cfg = node.cfg;
  // Only this copy of the configuration gets the bad path; the node keeps its own.
  cfg.key_path = (node.dir / "missing.pem").string();
  auto listener = util::TcpListener::Listen("0");
  ASSERT_TRUE(listener.has_value());
  auto server = NewServer(cfg.device_id, cfg.device_name, *node.db, *node.stats, cfg);
  auto started = server->Start(listener->fd());
  ASSERT_FALSE(started.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(started.error().message().rfind("failed to load TLS credentials: ", 0), 0u)
      << started.error().message();
  // Wait must return success at once after a failed Start; blocking here would hang the test.
  EXPECT_TRUE(server->Wait().has_value());
}

// Builds a ClientHello in one or more records with the given supported_versions list (none:
// no extension at all).
std::vector<uint8_t> clientHello(std::optional<std::vector<uint16_t>> versions,
                                 size_t record_split = 0) {
  // The version field reads 0x0303 in TLS 1.3 hellos too, so only supported_versions can tell 1.3
  // from 1.2.
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 7);               // random
  body.push_back(0);                            // session id
  body.insert(body.end(), {0, 2, 0x13, 0x01});  // one cipher suite
  body.insert(body.end(), {1, 0});              // null compression
  if (versions) {
    // Extension type 43, its two-byte length, then the one-byte length of the list. Two versions
    // give 0, 43, 0, 5, 4 and four bytes of versions, nine in all.
    std::vector<uint8_t> ext = {0, 43, 0, static_cast<uint8_t>(1 + 2 * versions->size()),
                                static_cast<uint8_t>(2 * versions->size())};
    for (uint16_t v : *versions) ext.insert(ext.end(), {uint8_t(v >> 8), uint8_t(v & 0xff)});
    // The high byte of the total extension length is fixed at 0, so the extension must stay within
    // 255 bytes, which allows at most 125 versions.
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(ext.size()));
    body.insert(body.end(), ext.begin(), ext.end());
  }
  // Handshake type 1 is ClientHello, followed by a three-byte length whose top byte is 0.
  std::vector<uint8_t> hs = {1, 0, uint8_t(body.size() >> 8), uint8_t(body.size() & 0xff)};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<std::vector<uint8_t>> fragments;
  // A split of 0, or one at or past the end, yields a single record, so no empty fragment is
  // produced.
  if (record_split > 0 && record_split < hs.size()) {
    fragments.emplace_back(hs.begin(), hs.begin() + static_cast<long>(record_split));
    fragments.emplace_back(hs.begin() + static_cast<long>(record_split), hs.end());
  } else {
    fragments.push_back(hs);
  }
  std::vector<uint8_t> out;
  for (const auto& f : fragments) {
    // Each fragment gets its own five-byte header: type 22 for handshake, version 3, 1 and a
    // two-byte length. The two-version hello has a 52-byte body, so 56 bytes with the handshake
    // header and 61 with this one.
    out.insert(out.end(), {22, 3, 1, uint8_t(f.size() >> 8), uint8_t(f.size() & 0xff)});
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

TEST(ClientHelloTest, VerdictsFollowTheOfferedVersions) {
  const auto tls13 = clientHello(std::vector<uint16_t>{0x0304, 0x0303});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    HelloVerdict want;
  } cases[] = {
      {"TLS 1.3 and 1.2 offered", tls13, HelloVerdict::kOffersTls13},
      {"only TLS 1.2 in supported_versions", clientHello(std::vector<uint16_t>{0x0303}),
       HelloVerdict::kNoTls13},
      {"no extensions", clientHello(std::nullopt), HelloVerdict::kNoTls13},
      {"hello split over two records", clientHello(std::vector<uint16_t>{0x0304}, 3),
       HelloVerdict::kOffersTls13},
      {"record header only", std::vector<uint8_t>(tls13.begin(), tls13.begin() + 5),
       HelloVerdict::kNeedMore},
      {"all but the last byte", std::vector<uint8_t>(tls13.begin(), tls13.end() - 1),
       HelloVerdict::kNeedMore},
      {"nothing yet", {}, HelloVerdict::kNeedMore},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/', ' ', 'H'}, HelloVerdict::kMalformed},
      {"handshake that is not a ClientHello",
       {22, 3, 3, 0, 4, 2, 0, 0, 0},
       HelloVerdict::kMalformed},
      {"zero-length record", {22, 3, 1, 0, 0}, HelloVerdict::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InspectClientHello(c.bytes), c.want);
  }
  // Every truncation of a valid hello asks for more; none is misjudged.
  for (size_t n = 0; n < tls13.size(); ++n) {
    EXPECT_EQ(InspectClientHello(std::span(tls13.data(), n)), HelloVerdict::kNeedMore) << n;
  }
}

// The hellos OpenSSL itself writes, as `openssl s_client -tls1_2` and `-tls1_3` send them.
TEST(ClientHelloTest, JudgesRealOpenSslHellos) {
  for (auto [max_version, want] : {std::pair{TLS1_2_VERSION, HelloVerdict::kNoTls13},
                                   std::pair{TLS1_3_VERSION, HelloVerdict::kOffersTls13}}) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    SslPtr ssl(SSL_new(ctx.get()));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so they are not freed here.
    SSL_set_bio(ssl.get(), rbio, wbio);
    // The read BIO is empty, so the call cannot finish and its result is ignored; the hello is
    // already in the write BIO.
    SSL_connect(ssl.get());  // writes the hello, then wants to read
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is valid only while ssl is alive.
    long size = BIO_get_mem_data(wbio, &data);
    ASSERT_GT(size, 0);
    EXPECT_EQ(InspectClientHello(
                  std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size))),
              want)
        << max_version;
  }
}

}  // namespace
}  // namespace lorvane::p2p

namespace lorvane::p2p {
namespace {

// Clients ping idle connections (every 30 s, 10 s over a relay); the server must accept that
// instead of answering with a GOAWAY. Intervals are shrunk; the second case shows the test
// would notice a server that enforces a longer interval.
TEST(KeepAliveTest, IdleConnectionsPingingAtTheClientIntervalStayOpen) {
  // Pings at least a second apart satisfy a 50 ms minimum, while against 60000 ms each one comes
  // too early and counts as a strike.
  for (auto [server_min, stays_open] : {std::pair{std::chrono::milliseconds(50), true},
                                        std::pair{std::chrono::milliseconds(60000), false}}) {
    SCOPED_TRACE(server_min.count());
    ServerOptions options;
    options.min_client_ping_interval = server_min;
    TestNode node(options);
    Identity peer = MakeIdentity();
    node.Pair(peer);
    DialOptions fast;
    fast.keepalive_time = std::chrono::milliseconds(100);
    fast.keepalive_timeout = std::chrono::milliseconds(1000);
    auto client = Dial("127.0.0.1:" + std::to_string(node.port), peer.tls, node.identity.id,
                       nullptr, std::chrono::seconds(10), fast);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->Handshake(peer.id, "p").has_value());
    auto channel = (*client)->channel();
    // WaitForStateChange returns at once if the state already differs from the one given, so READY
    // has to be confirmed first.
    ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
    // The library spaces pings by at least a second; four of them fit into this window, more
    // than the library's default of two strikes before a server sends GOAWAY.
    const bool changed = channel->WaitForStateChange(
        GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::milliseconds(4500));
    // The wait returns false when its deadline passes with the state unchanged, so the negation
    // means that the connection stayed open.
    EXPECT_EQ(!changed, stays_open);
  }
}

}  // namespace
}  // namespace lorvane::p2p
