#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "core/types.h"
#include "p2p/listener.h"
#include "state/db.h"
#include "sync/plan.h"
#include "sync/stats.h"
#include "util/path_claims.h"

namespace grpc {
class Server;
namespace experimental {
class ExternalConnectionAcceptor;
}
}  // namespace grpc

namespace lorvane::util {
class TaskGroup;
}  // namespace lorvane::util

namespace lorvane::p2p {

class PeerService;

// Called when a paired peer completes Handshake: peer id, peer name, remote host.
using OnPeerConnectedFn =
    std::function<void(const core::PeerID&, const std::string&, const std::string&)>;
// Called whenever a calling peer shows it is alive.
using OnPeerActivityFn = std::function<void(const core::PeerID&)>;
// Called on a task of its own with the index a peer sent in ExchangeIndex: peer id, local
// folder id, entries by path (a later entry for a path replaces an earlier one).
using OnIndexReceivedFn =
    std::function<void(const core::PeerID&, const core::FolderID&, sync::RemoteIndex)>;

// Intervals and limits of the server; the defaults are the production values.
struct ServerOptions {
  // How long a new connection may take to send its TLS ClientHello.
  std::chrono::milliseconds hello_timeout{std::chrono::seconds(10)};
  // Long transfers report the peer's activity at most this often.
  std::chrono::milliseconds activity_interval{std::chrono::seconds(5)};
  // Stop lets calls in flight finish for this long, then cancels them.
  std::chrono::milliseconds shutdown_grace{std::chrono::seconds(1)};
  // The shortest interval between client keep-alive pings the server tolerates, with or without
  // open calls. Clients ping every 30 s (10 s over a relay).
  std::chrono::milliseconds min_client_ping_interval{std::chrono::seconds(5)};
  // The node's configuration directory: no call reads, writes or lists anything at or below it,
  // even when a shared folder contains it.
  std::filesystem::path private_dir;
  // Target paths being written, shared with the node's downloads so that a push and a download
  // of one path never run at once; the server keeps its own when none is given.
  std::shared_ptr<util::PathClaims> claims;
};

// The node's peer service: authenticates every caller by its TLS client certificate, resolves
// folders and checks access in the database, serves indexes and file content, receives pushes,
// offers and unpairing. Calls run in parallel on gRPC's threads; the server keeps no state
// between calls. `db`, `stats` and `cfg` must outlive the server.
class Server {
 public:
  Server(core::PeerID node_id, std::string node_name, state::DB& db, sync::IStatsTracker& stats,
         const config::Config& cfg, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Start; an empty callback is skipped.
  OnPeerConnectedFn OnPeerConnected;
  OnPeerActivityFn OnPeerActivity;
  OnIndexReceivedFn OnIndexReceived;

  // Loads the TLS identity from cfg.cert_path and cfg.key_path ("failed to load TLS credentials:
  // …" without serving), then serves the listening TCP socket `listen_fd` (not owned; keep it
  // open until Stop) and, when given, connections from `secondary` (closed by Stop), and returns.
  // Only connections whose client offers TLS 1.3 reach the TLS handshake. Call once.
  Status Start(int listen_fd, Listener* secondary = nullptr);

  // Blocks until serving the main listener has ended: after Stop (success) or when accepting
  // fails for good (the error). Returns at once if Start failed or was never called.
  Status Wait();

  // Stops accepting on both listeners, lets calls in flight finish for the grace period, then
  // cancels the rest and waits for background tasks. Safe to call twice and without Start.
  void Stop();

 private:
  friend class PeerService;

  const core::PeerID node_id_;
  const std::string node_name_;
  state::DB& db_;
  sync::IStatsTracker& stats_;
  const config::Config& cfg_;
  const ServerOptions options_;
  const std::shared_ptr<util::PathClaims> claims_;

  std::unique_ptr<util::TaskGroup> tasks_;
  std::unique_ptr<PeerService> service_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<Tls13Gate> gate_;
  std::unique_ptr<AcceptLoop> main_loop_;
  Listener* secondary_ = nullptr;
  std::thread secondary_thread_;

  // Held through Start and Stop, so that a Stop during Start waits for it.
  std::mutex lifecycle_mu_;
  std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

// Builds the peer server; the caller sets the callbacks afterwards and calls Start.
std::unique_ptr<Server> NewServer(core::PeerID node_id, std::string node_name, state::DB& db,
                                  sync::IStatsTracker& stats, const config::Config& cfg,
                                  ServerOptions options = {});

}  // namespace lorvane::p2p
