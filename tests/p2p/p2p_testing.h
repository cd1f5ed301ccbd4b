#pragma once

// Test nodes for the peer protocol: identities made by the crypto component, a database and a
// statistics tracker in a temporary directory, and a peer server over TLS on 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/types.h"
#include "lorvane.grpc.pb.h"
#include "p2p/client.h"
#include "p2p/server.h"
#include "p2p/tls.h"
#include "state/db.h"
#include "sync/stats.h"
#include "testing/testing.h"
#include "util/tcp_listener.h"

namespace lorvane::p2p::testing {

inline constexpr Timeout kCallTimeout = std::chrono::seconds(30);

// A device identity: id, Ed25519 key and the TLS certificate made from them.
struct Identity {
  core::PeerID id;
  std::string public_key;  // standard base64, as pairing stores it
  TlsIdentity tls;
};

// A new identity whose certificate's Common Name is `common_name` (the id when empty).
Identity MakeIdentity(const std::string& common_name = "");
// An identity whose certificate has no Common Name at all, signed with a new key.
Identity MakeIdentityWithoutCommonName();

// One node: database, tracker, configuration with its TLS files, and a running peer server.
class TestNode {
 public:
  // A relative `options.private_dir` is taken below the node's directory.
  explicit TestNode(ServerOptions options = {});
  ~TestNode();

  // Records `peer` as paired, storing its key (or `public_key` when given).
  void Pair(const Identity& peer, std::optional<std::string> public_key = std::nullopt);
  // Creates a folder directory and its row; returns the folder id.
  core::FolderID AddFolder(const std::string& label);
  void Share(const core::FolderID& folder, const core::PeerID& peer);
  void Link(const core::FolderID& local, const core::FolderID& remote, const core::PeerID& peer,
            const std::string& remote_label = "Remote");
  std::filesystem::path FolderPath(const core::FolderID& folder) const;

  // Dials this node's server as `as`, checking that the server is this node.
  std::unique_ptr<PeerClient> Connect(const Identity& as);
  // A raw stub on a fresh connection, for requests the client type never sends. The channel
  // allows messages of any size.
  std::unique_ptr<::p2p::Lorvane::Stub> RawStub(const Identity& as);

  int64_t QueryInt(std::string_view sql, const std::vector<state::Value>& args = {});

  lorvane::testing::TempDir dir;
  Identity identity;
  config::Config cfg;
  std::unique_ptr<state::DB> db;
  std::unique_ptr<sync::StatsTracker> stats;
  std::optional<util::TcpListener> listener;
  std::unique_ptr<Server> server;
  int port = 0;

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
};

}  // namespace lorvane::p2p::testing
