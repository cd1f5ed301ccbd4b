#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/broadcast.h"
#include "api/interfaces.h"
#include "api/server.h"
#include "app/command_line.h"
#include "config/config.h"
#include "core/error.h"
#include "discovery/client.h"
#include "discovery/pairing.h"
#include "indexing/scanner.h"
#include "indexing/watcher.h"
#include "lan/mdns.h"
#include "p2p/server.h"
#include "peers/manager.h"
#include "state/db.h"
#include "sync/stats.h"
#include "util/task_group.h"
#include "util/tcp_listener.h"

namespace lorvane::app {

// One headless node: builds every component in start-up order, owns them, and shuts them down
// through one ordered list of stop steps. Several daemons may live in one test process.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs the start-up sequence up to "running". A fatal start-up failure comes back as an error
  // whose text is the line to print ("Failed to init DB: …"); nothing registered so far is shut
  // down by it, as the process ends right after.
  Status Start();

  // The one ordered list of stop steps, for the process and the destructor alike: stop taking
  // API and peer calls, stop LAN and server discovery, the sync scheduler and the connections
  // (transfers under way are cut off; only their temporary files remain), join the background
  // tasks, flush the sync history, close the watcher, then the database. Components never built
  // are skipped. Safe to call twice, and from any thread.
  void Shutdown();

  config::Config& config() { return *config_; }
  state::DB& db() { return *db_; }
  indexing::Scanner& scanner() { return *scanner_; }
  indexing::Watcher& watcher() { return *watcher_; }
  sync::StatsTracker& stats() { return *stats_; }
  peers::Manager& manager() { return *manager_; }
  discovery::Client* discovery() { return discovery_.get(); }
  api::Server& api() { return *api_; }
  const DaemonOptions& options() const { return options_; }

 private:
  // Adds every stored folder to the watcher and scans each on a task of its own.
  void startupFolderPass();
  // Builds the discovery client and starts it with its consumers.
  void startDiscovery();
  // A connection request from a paired device makes the manager dial it; others are refused.
  void answerConnectionRequest(const discovery::ConnectionRequestPayload& request);

  DaemonOptions options_;
  std::unique_ptr<config::Config> config_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<sync::StatsTracker> stats_;
  std::unique_ptr<indexing::Scanner> scanner_;
  // Declared before the manager, which may still use it until it is shut down.
  std::unique_ptr<discovery::Client> discovery_;
  std::unique_ptr<peers::Manager> manager_;
  std::unique_ptr<indexing::Watcher> watcher_;
  std::optional<util::TcpListener> grpc_listener_;
  std::unique_ptr<p2p::Server> peer_server_;
  std::unique_ptr<lan::MDNSService> mdns_;
  std::unique_ptr<api::PeerManager> api_peers_;
  std::unique_ptr<api::PeerUnpairer> api_unpairer_;
  std::unique_ptr<discovery::PairingHandler> pairing_;
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<api::BroadcastLoop> broadcast_;
  // Declared last: its tasks use the components above, so it is closed (joined) first.
  util::TaskGroup tasks_{"SYS"};
  std::atomic<bool> shut_down_{false};
};

// The public-address publisher: waits `delay` (false when stopped first), then hands the public
// address the peer manager knows, if it knows one, to the discovery client. Runs once.
bool PublishPublicAddress(std::stop_token stop, std::chrono::milliseconds delay,
                          peers::Manager& manager, discovery::Client& client);

// The whole program after the command line: start, wait for SIGINT or SIGTERM, shut down.
// Ends the process: status 1 after a fatal start-up error, 0 after the shutdown steps, 1 when
// they did not finish within the shutdown deadline (the log says so). The two signals must
// already be blocked in every thread (util::BlockStopSignals).
[[noreturn]] void RunDaemon(const DaemonOptions& options);

}  // namespace lorvane::app
