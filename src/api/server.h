#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.h"
#include "api/broadcast.h"
#include "api/conflicts.h"
#include "api/folders.h"
#include "api/interfaces.h"
#include "api/records.h"
#include "api/router.h"
#include "api/sync_handler.h"
#include "api/transport.h"
#include "api/ui_tree.h"
#include "config/config.h"
#include "core/error.h"
#include "indexing/scanner.h"
#include "indexing/watcher.h"
#include "platform/open_url.h"
#include "state/db.h"
#include "sync/stats.h"
#include "util/task_group.h"

namespace lorvane::api {

// Registers routes of another handler group (device pairing) inside the token-checked group;
// `token_check` is the middleware to install on each of them.
using RouteRegistrar = std::function<void(Router& router, const Middleware& token_check)>;

// Settings of a server; the defaults are the production values.
struct ServerOptions {
  // "" listens on every interface (IPv6 and IPv4).
  std::string listen_host;
  int io_threads = 2;
  int handler_threads = 4;
  size_t body_limit = 1 << 20;
  size_t header_limit = 64 << 10;
  // A connection that has not sent a whole request within this time is closed.
  std::chrono::seconds read_timeout{60};
  // Age at which GET /api/state builds a new document instead of answering the cached one.
  std::chrono::milliseconds state_cache_ttl{500};
  // Wait before the first sync of an accepted folder.
  std::chrono::milliseconds initial_sync_delay{100};
  // Wall clock for tokens and the state cache; the system clock when empty.
  std::function<core::Time()> now;
  // The file tree holding the dashboard under "dist"; the embedded one when null.
  const FileTree* ui = nullptr;
  // Writes one line per request on standard output.
  bool log_requests = true;
  // Registers or removes start on boot; platform::SetStartOnBoot when empty.
  AuthHandler::StartOnBootFn start_on_boot;
  // Opens links for the dashboard; a platform::SystemUrlOpener owned by the server when null.
  platform::UrlOpener* url_opener = nullptr;
};

// The node's local HTTP API: the dashboard files, the JSON API behind a bearer token, login,
// the health probe, metrics and the dashboard's live WebSocket. Routes, the token rules and the
// answers are documented in src/api/README.md.
//
// Thread-safety: every public operation may be called from any thread once Start has
// returned. Stop the broadcast loop before the server it sends through.
class Server : public StateRefresher, public Dashboard {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds the device-pairing routes; call before Start.
  void SetPairingRoutes(RouteRegistrar registrar);

  // Builds the routes, starts log streaming, checks the dashboard tree and listens on `port`
  // ("0": any free port), printing "HTTP server starting on port %s". Errors carry the text of
  // the line to print before ending the process ("Critical: Failed to load UI filesystem: …",
  // "HTTP server failed: …").
  Status Start(const std::string& port);
  // Start, then serve until Stop. A failure to start prints its line and ends the process
  // with status 1.
  void Run(const std::string& port);
  // Stops serving and joins every thread the server started. Safe to call twice.
  void Stop();
  // The port actually listened on (after Start).
  unsigned short port() const;

  // Sends a "state" / "stats" message to every dashboard.
  void BroadcastState(const AppState& state) override;
  void BroadcastStats(const sync::StatsSnapshot& stats) override;
  bool HasListeners() override { return ClientCount() > 0; }
  // Builds a fresh state document (without touching the cache) and sends it as "state".
  void RefreshAndBroadcast() override;
  // Folders with their file counts and the devices they are linked with, in id order; nullopt
  // when the folders cannot be read.
  std::optional<std::vector<core::Folder>> GetFoldersWithShares() override;
  // Offers not yet taken up; nullopt when there are none or they cannot be read.
  std::optional<std::vector<PendingShareInfo>> GetPendingShares();
  // The whole state document as GET /api/state builds it.
  AppState BuildState();

  // Dashboards connected on /ws.
  size_t ClientCount() const;
  const Router& router() const { return router_; }

 private:
  friend std::unique_ptr<Server> NewServer(config::Config& cfg, std::filesystem::path config_path,
                                           state::DB& db, indexing::Watcher* watcher,
                                           indexing::Scanner* scanner, PeerManager* manager,
                                           sync::StatsTracker* stats, ServerOptions options);
  Server(config::Config& cfg, std::filesystem::path config_path, state::DB& db,
         indexing::Watcher* watcher, indexing::Scanner* scanner, PeerManager* manager,
         sync::StatsTracker* stats, ServerOptions options);

  core::Time now() const;
  void registerRoutes();
  TransportCallbacks::Reply handle(HttpRequest& request);
  void logRequest(const HttpRequest& request, int status, size_t size,
                  std::chrono::steady_clock::duration took) const;
  void broadcast(const std::string& type, const Json& payload);
  void streamLogs(std::stop_token stop);
  // Registers the folder with the watcher and scans it; runs on a background task.
  void activateFolder(const core::Folder& folder);

  HttpResponse handleHealth(HttpRequest& request);
  HttpResponse handleGetState(HttpRequest& request);
  HttpResponse handleGetConfig(HttpRequest& request);
  HttpResponse handleAddFolder(HttpRequest& request);
  HttpResponse handleOpenURL(HttpRequest& request);
  HttpResponse handleStatic(HttpRequest& request);
  // Token check, origin rule and upgrade test of GET /ws; nullopt accepts the upgrade.
  std::optional<HttpResponse> checkWebSocket(const HttpRequest& request) const;
  // The state document of `state`, each folder that contains the node's configuration directory
  // marked with "containsConfigDir" and "configDirPath".
  Json stateDocument(const AppState& state) const;

  config::Config& cfg_;
  state::DB& db_;
  indexing::Watcher* const watcher_;
  indexing::Scanner* const scanner_;
  PeerManager* const manager_;
  sync::StatsTracker* const stats_;
  const ServerOptions options_;
  const std::filesystem::path config_dir_;  // the node's configuration directory

  AuthHandler auth_;
  std::unique_ptr<platform::UrlOpener> owned_opener_;
  platform::UrlOpener* opener_;
  util::TaskGroup tasks_{"API"};
  std::unique_ptr<FoldersHandler> folders_;
  std::unique_ptr<SharesHandler> shares_;
  std::unique_ptr<SyncHandler> sync_;
  LoggingHandler logging_;
  std::unique_ptr<MetricsHandler> metrics_;
  std::unique_ptr<ConflictsHandler> conflicts_;
  RouteRegistrar pairing_routes_;
  Router router_;  // complete before the transport starts; read-only afterwards
  FileTree ui_;    // the "dist" tree

  mutable std::shared_mutex ws_mu_;
  std::set<std::shared_ptr<WsConnection>> ws_clients_;  // guarded by ws_mu_
  bool stopping_ = false;                               // guarded by ws_mu_

  mutable std::shared_mutex cache_mu_;
  std::optional<Json> cached_state_;  // guarded by cache_mu_
  int64_t cache_time_ms_ = 0;         // guarded by cache_mu_

  std::jthread log_thread_;
  std::unique_ptr<Transport> transport_;
  std::mutex run_mu_;
  std::condition_variable_any run_cv_;
  bool started_ = false;  // guarded by run_mu_
  bool stopped_ = false;  // guarded by run_mu_
};

// Creates the server with no dashboards connected. `cfg`, `db` and every given component must
// outlive it; `watcher`, `scanner`, `manager` and `stats` may be null.
std::unique_ptr<Server> NewServer(config::Config& cfg, std::filesystem::path config_path,
                                  state::DB& db, indexing::Watcher* watcher,
                                  indexing::Scanner* scanner, PeerManager* manager,
                                  sync::StatsTracker* stats, ServerOptions options = {});

}  // namespace lorvane::api
