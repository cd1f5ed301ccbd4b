/*
 * Builds the identities and nodes that the peer tests run on. MakeIdentity gets its key and
 * certificate from the crypto component, while the variant without a Common Name assembles a
 * certificate with OpenSSL directly. The TestNode constructor brings up the configuration,
 * database, tracker, socket and server in that order, since the server is made from the others.
 * Pair, AddFolder, Share and Link write rows straight into the database, so a test can reach a
 * state without using the protocol, and Connect and RawStub then call the node over TLS as a
 * chosen identity.
 */
#include "p2p_testing.h"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypto/certificate.h"
#include "crypto/keys.h"
#include "crypto/openssl_util.h"
#include "crypto/random.h"

namespace lorvane::p2p::testing {

Identity MakeIdentity(const std::string& common_name) {
  auto id = crypto::NewUUID();
  EXPECT_TRUE(id.has_value());
  auto keypair = crypto::GenerateKeypair();
  EXPECT_TRUE(keypair.has_value());
  // A given name goes into the certificate and into the returned id, but the key is new on each
  // call. MakeIdentity(other.id) therefore gives a device with the other's name and a different
  // key.
  auto cert = crypto::GenerateTLSCertificate(*keypair, common_name.empty() ? *id : common_name);
  EXPECT_TRUE(cert.has_value()) << (cert ? "" : cert.error().message());
  return Identity{common_name.empty() ? *id : common_name, keypair->PublicKeyString(),
                  TlsIdentity{cert->cert_pem, cert->key_pem}};
}

Identity MakeIdentityWithoutCommonName() {
  auto keypair = crypto::GenerateKeypair();
  EXPECT_TRUE(keypair.has_value());
  auto key = crypto::PrivateKeyToEvp(*keypair);
  EXPECT_TRUE(key.has_value());
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // This points into the certificate, so the entry added next lands there directly and there is
  // nothing to free. The same name serves as issuer because the certificate is self-signed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("no name"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key->get());
  // Signing has to come last, as the signature covers the fields set above. The digest is null
  // because Ed25519 does not take a separate one.
  EXPECT_GT(X509_sign(cert.get(), key->get(), nullptr), 0);
  crypto::BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  crypto::BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Identity{
      "", keypair->PublicKeyString(),
      TlsIdentity{crypto::BioToString(cert_bio.get()), crypto::BioToString(key_bio.get())}};
}

TestNode::TestNode(ServerOptions options) : identity(MakeIdentity()) {
  cfg.device_id = identity.id;
  cfg.device_name = "node-" + identity.id.substr(0, 8);
  cfg.cert_path = (dir / "cert.pem").string();
  cfg.key_path = (dir / "key.pem").string();
  // The configuration carries only the paths of the TLS files, so they are written before the
  // server is made.
  lorvane::testing::WriteFile(cfg.cert_path, identity.tls.cert_pem);
  lorvane::testing::WriteFile(cfg.key_path, identity.tls.key_pem);
  auto opened = state::NewDB(dir / "state.db");
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
  db = std::move(opened).value();
  stats = std::make_unique<sync::StatsTracker>(db.get());
  // Port 0 lets the system pick a free port, so several nodes can run side by side; the number
  // picked is read back below.
  auto listening = util::TcpListener::Listen("0");
  EXPECT_TRUE(listening.has_value());
  listener.emplace(std::move(listening).value());
  port = listener->port();
  // An empty path counts as relative too, hence the second test: it stays empty, while "private"
  // becomes a directory below the node's own.
  if (options.private_dir.is_relative() && !options.private_dir.empty()) {
    options.private_dir = dir.path() / options.private_dir;
  }
  server = NewServer(cfg.device_id, cfg.device_name, *db, *stats, cfg, options);
  auto started = server->Start(listener->fd());
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
}

TestNode::~TestNode() {
  // The node lets go of its raw channels before the server stops, and the socket is closed last
  // because the server was started on its descriptor.
  channels_.clear();
  server->Stop();
  listener->Close();
}

// A failed ASSERT leaves only this helper and not the calling test, which runs on with the failure
// recorded. The same holds for Share and Link.
void TestNode::Pair(const Identity& peer, std::optional<std::string> public_key) {
  auto inserted = db->Exec(
      "INSERT INTO devices (peer_id, name, public_key, status, paired_at) "
      "VALUES (?, ?, ?, 'paired', 0)",
      {peer.id, "peer-" + peer.id.substr(0, 8), public_key.value_or(peer.public_key)});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
}

core::FolderID TestNode::AddFolder(const std::string& label) {
  auto id = crypto::NewUUID();
  EXPECT_TRUE(id.has_value());
  // The directory is named after the label and not the id, so labels within one node should
  // differ: a second "docs" would point at the same path.
  std::filesystem::path path = dir / ("folder-" + label);
  std::filesystem::create_directories(path);
  auto inserted = db->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                           {*id, label, path.string()});
  EXPECT_TRUE(inserted.has_value());
  return *id;
}

// The time is stored as 0, so a test can tell when the server has later written a real one.
void TestNode::Share(const core::FolderID& folder, const core::PeerID& peer) {
  auto inserted = db->Exec(
      "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, "
      "'sync', 0)",
      {folder, peer});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
}

void TestNode::Link(const core::FolderID& local, const core::FolderID& remote,
                    const core::PeerID& peer, const std::string& remote_label) {
  auto inserted = db->Exec(
      "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
      "remote_folder_label, created_at) VALUES (?, ?, ?, 'peer', ?, 0)",
      {local, remote, peer, remote_label});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
}

std::filesystem::path TestNode::FolderPath(const core::FolderID& folder) const {
  auto f = db->GetFolder(folder);
  EXPECT_TRUE(f.has_value());
  // For an unknown folder the failure is recorded and the path is empty, so the caller does not
  // touch an error value.
  return f ? std::filesystem::path(f->local_path) : std::filesystem::path();
}

std::unique_ptr<PeerClient> TestNode::Connect(const Identity& as) {
  auto client = Dial("127.0.0.1:" + std::to_string(port), as.tls, identity.id, nullptr,
                     std::chrono::seconds(10));
  // A failed dial gives null after the failure is recorded, and the callers use the client without
  // testing it.
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message());
  return client ? std::move(client).value() : nullptr;
}

std::unique_ptr<::p2p::Lorvane::Stub> TestNode::RawStub(const Identity& as) {
  DialOptions unlimited;
  unlimited.max_message_size = -1;
  auto channel = grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(port),
      ClientCredentials(as.tls, VerifyCertificateCallback(identity.id, nullptr)),
      ClientChannelArguments(unlimited, identity.id));
  channels_.push_back(channel);
  return ::p2p::Lorvane::NewStub(channel);
}

int64_t TestNode::QueryInt(std::string_view sql, const std::vector<state::Value>& args) {
  // No COUNT can give -1, so a read that failed is not mistaken for zero rows.
  int64_t value = -1;
  auto read = db->QueryRow(sql, args, [&](const state::Row& row) {
    value = row.Int(0);
    return OkStatus();
  });
  EXPECT_TRUE(read.has_value()) << sql;
  return value;
}

}  // namespace lorvane::p2p::testing
