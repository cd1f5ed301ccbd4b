/*
 * Runs the node's HTTP and WebSocket API. The constructor wires up the handlers; Start fills the
 * router, starts the log thread, picks the UI files and opens the transport, whose requests enter
 * through handle(). State, statistics and log entries are pushed to the connected sockets through
 * broadcast(). run_mu_ guards the started and stopped flags, ws_mu_ the client set and stopping_,
 * and cache_mu_ the cached state document. A server is started at most once, and Stop takes it
 * down in a fixed order.
 */
#include "api/server.h"

#include <fmt/format.h>

#include <cstdio>

#include "api/json_body.h"
#include "api/respond.h"
#include "api/static_ui.h"
#include "config/guard.h"
#include "core/time_format.h"
#include "crypto/random.h"
#include "indexing/ignore.h"
#include "logger/logger.h"
#include "platform/start_on_boot.h"
#include "state/folders.h"

namespace lorvane::api {
namespace {

bool HasToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  // `<=` admits the empty item after a trailing comma; substr is still valid when start equals the
  // size. Items that are empty or blank are skipped.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    // Tokens compare without regard to case, so "keep-alive, Upgrade" contains "upgrade".
    if (b != std::string_view::npos && EqualsIgnoreCase(item.substr(b, e - b + 1), token)) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The host (with port) of an Origin value ("http://localhost:8090" gives "localhost:8090").
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  // An Origin of "null" has no scheme and gives an empty host, which then fails to match a
  // non-empty Host header.
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

}  // namespace

// The watcher, scanner, manager and stats pointers are not owned and must outlive the server. The
// server's own code checks each for null before using it, and then leaves out the work or data
// that depends on it.
std::unique_ptr<Server> NewServer(config::Config& cfg, std::filesystem::path config_path,
                                  state::DB& db, indexing::Watcher* watcher,
                                  indexing::Scanner* scanner, PeerManager* manager,
                                  sync::StatsTracker* stats, ServerOptions options) {
  return std::unique_ptr<Server>(new Server(cfg, std::move(config_path), db, watcher, scanner,
                                            manager, stats, std::move(options)));
}

// The parameter `options` is moved into options_, so auth_ and opener_ read the member instead.
// That requires options_ to be declared before them in the class. Several callbacks built here
// capture `this`, which ties the handlers to this object's address.
Server::Server(config::Config& cfg, std::filesystem::path config_path, state::DB& db,
               indexing::Watcher* watcher, indexing::Scanner* scanner, PeerManager* manager,
               sync::StatsTracker* stats, ServerOptions options)
    : cfg_(cfg),
      db_(db),
      watcher_(watcher),
      scanner_(scanner),
      manager_(manager),
      stats_(stats),
      options_(std::move(options)),
      config_dir_(config_path.parent_path()),
      auth_(cfg, config_path,
            options_.start_on_boot ? options_.start_on_boot
                                   : AuthHandler::StartOnBootFn([](bool enabled) {
                                       return platform::SetStartOnBoot(enabled);
                                     }),
            options_.now),
      opener_(options_.url_opener) {
  // Without an opener from the options, the server creates and owns the system one. opener_ has to
  // be set before the conflicts handler is built below, because it is dereferenced there.
  if (opener_ == nullptr) {
    owned_opener_ = std::make_unique<platform::SystemUrlOpener>();
    opener_ = owned_opener_.get();
  }
  FoldersHandler::Options folder_options;
  folder_options.initial_sync_delay = options_.initial_sync_delay;
  folder_options.config_dir = config_dir_;
  // Left unset without a statistics tracker, so the lambda can use stats_ without a null check.
  if (stats_ != nullptr) folder_options.progress = [this] { return stats_->GetFolderProgress(); };
  // The folders handler reaches the watcher and scanner through these two callbacks: one puts a
  // folder into service, the other stops watching it.
  folders_ = std::make_unique<FoldersHandler>(
      cfg_, db_, manager_, [this](const core::Folder& folder) { activateFolder(folder); },
      [this](const core::FolderID& id) {
        if (watcher_ != nullptr) watcher_->RemoveFolder(id);
      },
      tasks_, folder_options);
  shares_ = std::make_unique<SharesHandler>(db_, this, manager_, tasks_);
  sync_ = std::make_unique<SyncHandler>(db_, stats_);
  metrics_ = std::make_unique<MetricsHandler>(stats_);
  conflicts_ = std::make_unique<ConflictsHandler>(db_, *opener_);
}

Server::~Server() { Stop(); }

core::Time Server::now() const {
  // A clock from the options replaces the system clock; the state cache measures its age with it,
  // and auth_ is given the same function.
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// Takes effect only if called before Start, since registerRoutes reads the registrar once.
void Server::SetPairingRoutes(RouteRegistrar registrar) { pairing_routes_ = std::move(registrar); }

// The router ranks patterns by how specific they are, so "/api/folders/list" and
// "/api/folders/{id}" can be added in either order. Order matters only for duplicates, where the
// first registration stays.
void Server::registerRoutes() {
  auto add = [this](const char* method, const char* pattern, Handler handler,
                    std::vector<Middleware> middleware = {}, bool websocket = false) {
    bool added = router_.Add(method, pattern, std::move(handler), std::move(middleware), websocket);
    if (!added) logger::Print("API: route %s %s registered twice; first kept", method, pattern);
  };
  auto bind = [this](HttpResponse (Server::*fn)(HttpRequest&)) {
    return [this, fn](HttpRequest& r) { return (this->*fn)(r); };
  };
  Middleware token = [this](const HttpRequest& r) { return auth_.Middleware(r); };
  // Routes given `group` run the token check first. Login, health, metrics and the UI pages are
  // added without it, so auth_.Middleware is not run for them.
  std::vector<Middleware> group = {token};

  add("POST", "/api/login", [this](HttpRequest& r) { return auth_.Login(r); });
  add("GET", "/health", bind(&Server::handleHealth));

  add("GET", "/api/state", bind(&Server::handleGetState), group);
  add("GET", "/api/config", bind(&Server::handleGetConfig), group);
  add(
      "POST", "/api/settings", [this](HttpRequest& r) { return auth_.UpdateSettings(r); }, group);
  add("POST", "/api/folders", bind(&Server::handleAddFolder), group);
  // The registrar adds to the router directly and receives the token check to attach itself. It
  // bypasses `add`, so a refused duplicate of its own is not logged here.
  if (pairing_routes_) pairing_routes_(router_, token);
  add(
      "POST", "/api/folders/{id}/share", [this](HttpRequest& r) { return shares_->ShareFolder(r); },
      group);

  // The lambdas hold this raw pointer, as those for the sync and conflicts handlers do, so the
  // handler objects must not be replaced once the routes exist.
  FoldersHandler* f = folders_.get();
  add(
      "GET", "/api/folders/list", [f](HttpRequest& r) { return f->ListFolders(r); }, group);
  add(
      "POST", "/api/folders/browse", [f](HttpRequest& r) { return f->BrowseFolders(r); }, group);
  add(
      "POST", "/api/folders/accept", [f](HttpRequest& r) { return f->AcceptShare(r); }, group);
  add(
      "POST", "/api/folders/link", [f](HttpRequest& r) { return f->LinkFolder(r); }, group);
  add(
      "GET", "/api/folders/links", [f](HttpRequest& r) { return f->ListLinks(r); }, group);
  add(
      "DELETE", "/api/folders/{id}/share/{peerId}",
      [f](HttpRequest& r) { return f->UnshareFolder(r); }, group);
  add(
      "GET", "/api/folders/{id}/shares", [f](HttpRequest& r) { return f->GetFolderShares(r); },
      group);
  add(
      "GET", "/api/folders/pending", [f](HttpRequest& r) { return f->ListPendingShares(r); },
      group);
  add(
      "DELETE", "/api/folders/{id}", [f](HttpRequest& r) { return f->DeleteFolder(r); }, group);
  add(
      "PATCH", "/api/folders/{id}", [f](HttpRequest& r) { return f->UpdateFolder(r); }, group);

  SyncHandler* s = sync_.get();
  add(
      "GET", "/api/sync/activity", [s](HttpRequest& r) { return s->GetActivity(r); }, group);
  add(
      "GET", "/api/sync/transfers", [s](HttpRequest& r) { return s->GetActiveTransfers(r); },
      group);
  add(
      "GET", "/api/folders/{id}/status", [s](HttpRequest& r) { return s->GetFolderStatus(r); },
      group);
  add(
      "GET", "/api/logging/level", [this](HttpRequest& r) { return logging_.GetLogLevel(r); },
      group);
  add(
      "POST", "/api/logging/level", [this](HttpRequest& r) { return logging_.SetLogLevel(r); },
      group);
  add("POST", "/api/open-url", bind(&Server::handleOpenURL), group);
  ConflictsHandler* c = conflicts_.get();
  add(
      "GET", "/api/conflicts", [c](HttpRequest& r) { return c->ListConflicts(r); }, group);
  add(
      "POST", "/api/open-directory", [c](HttpRequest& r) { return c->OpenDirectory(r); }, group);

  add("GET", "/metrics", [this](HttpRequest& r) { return metrics_->ServeHTTP(r); });
  // The upgrade itself happens in the transport once handle() has approved it.
  add(
      "GET", "/ws", [](HttpRequest&) { return HttpError(400, "Bad Request"); }, group, true);
  add("GET", "/", bind(&Server::handleStatic));
  // Matches any path, so a GET that no other route takes, even under /api, reaches the UI handler.
  // Another method on an unknown path gets 405 with "Allow: GET" and not 404.
  add("GET", "/*", bind(&Server::handleStatic));
}

Status Server::Start(const std::string& port) {
  {
    std::lock_guard lock(run_mu_);
    // Also refuses a start after Stop. The flag is set under the same lock, so of two simultaneous
    // calls one goes on and the other gets the error.
    if (started_ || stopped_) return Error::Invalid("HTTP server failed: server already started");
    started_ = true;
  }
  // The router has no lock, so the table must be complete before Listen lets requests in.
  registerRoutes();
  // The failures below return with this thread running; Stop, which the destructor calls too, ends
  // and joins it.
  log_thread_ = std::jthread([this](std::stop_token stop) { streamLogs(stop); });

  const FileTree& tree = options_.ui != nullptr ? *options_.ui : EmbeddedUi();
  auto dist = tree.Sub("dist");
  // A missing "dist" directory fails the start, while a missing index.html below is just logged,
  // since the API can work without the page.
  if (!dist) {
    return Error(dist.error().code(),
                 "Critical: Failed to load UI filesystem: " + dist.error().message());
  }
  ui_ = std::move(dist).value();
  if (auto index = ui_.Open("index.html"); !index || index->is_dir) {
    logger::Print("Warning: index.html not found in embedded UI: %s",
                  "open index.html: file does not exist");
  } else {
    logger::Print("UI embedded successfully, index.html found");
  }

  TransportCallbacks callbacks;
  callbacks.handle = [this](HttpRequest& r) { return handle(r); };
  // Health checks and metrics stay answerable while heavy requests fill the handler threads.
  callbacks.is_light = [](const HttpRequest& r) {
    return r.method == "GET" && (r.path == "/health" || r.path == "/metrics");
  };
  callbacks.on_open = [this](const std::shared_ptr<WsConnection>& c) {
    {
      std::unique_lock lock(ws_mu_);
      // Stop sets stopping_ under this lock before it empties the set, so a socket that opens
      // during shutdown cannot slip in afterwards and keep its connection alive.
      if (stopping_) return;
      ws_clients_.insert(c);
    }
    logger::Info("API", "UI WebSocket client connected");
  };
  callbacks.on_close = [this](const std::shared_ptr<WsConnection>& c) {
    size_t removed = 0;
    {
      std::unique_lock lock(ws_mu_);
      // Erases nothing when the socket was never admitted or Stop has already taken the set; the
      // disconnect is then not logged.
      removed = ws_clients_.erase(c);
    }
    if (removed != 0) logger::Info("API", "UI WebSocket client disconnected");
    c->Close();
  };
  // on_logged stays unset when request logging is off.
  if (options_.log_requests) {
    callbacks.on_logged = [this](const HttpRequest& r, int status, size_t size,
                                 std::chrono::steady_clock::duration took) {
      logRequest(r, status, size, took);
    };
  }
  TransportOptions transport_options;
  transport_options.io_threads = options_.io_threads;
  transport_options.handler_threads = options_.handler_threads;
  transport_options.body_limit = options_.body_limit;
  transport_options.header_limit = options_.header_limit;
  transport_options.read_timeout = options_.read_timeout;
  transport_ = Transport::Create(std::move(callbacks), transport_options);

  logger::Print("HTTP server starting on port %s", port);
  if (auto listening = transport_->Listen(options_.listen_host, port); !listening) {
    return listening.error().Wrap("HTTP server failed");
  }
  return OkStatus();
}

void Server::Run(const std::string& port) {
  if (auto started = Start(port); !started) logger::FatalLine(started.error().message());
  std::unique_lock lock(run_mu_);
  // The predicate also covers a Stop that came before the wait began, when the notification would
  // otherwise be missed.
  run_cv_.wait(lock, [this] { return stopped_; });
}

// The first call does the work and later ones return at the check, so the destructor can call it
// after an explicit Stop. The order matters: the flags go up first, then the log thread ends, then
// background tasks are closed, and the transport goes last because the others may still use its
// connections.
void Server::Stop() {
  {
    std::lock_guard lock(run_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  run_cv_.notify_all();
  {
    std::unique_lock lock(ws_mu_);
    // From here on broadcast() sends nothing and on_open admits no client.
    stopping_ = true;
  }
  if (log_thread_.joinable()) {
    // The stop token ends the wait in Pop, so the join does not depend on another log entry
    // arriving.
    log_thread_.request_stop();
    log_thread_.join();
  }
  tasks_.Close();
  if (transport_) transport_->Stop();
  std::set<std::shared_ptr<WsConnection>> clients;
  {
    std::unique_lock lock(ws_mu_);
    // Swapping the set out lets the connections be released without holding ws_mu_, which on_close
    // takes as well.
    clients.swap(ws_clients_);
  }
  // The connections use the transport's I/O context: release them before it goes.
  clients.clear();
  transport_.reset();
}

// Gives 0 before Start has created the transport and after Stop has released it.
unsigned short Server::port() const { return transport_ ? transport_->port() : 0; }

size_t Server::ClientCount() const {
  std::shared_lock lock(ws_mu_);
  return ws_clients_.size();
}

// Answers one request for the transport; the flag in the reply tells it whether to upgrade the
// connection. WebSocket routes are picked out before Serve, so their middleware is run here by
// hand. An exception from a handler or middleware is logged and becomes a 500, so it does not
// escape into the transport's thread.
TransportCallbacks::Reply Server::handle(HttpRequest& request) {
  try {
    Router::Match match = router_.Find(request.method, request.path, &request.params);
    if (match.outcome == Router::Outcome::kFound && match.route->websocket) {
      for (const Middleware& mw : match.route->middleware) {
        if (auto refused = mw(request)) return {std::move(*refused), false};
      }
      // Checked after the middleware, so a request that fails the token check gets that answer and
      // not a 400 or 403.
      if (auto refused = checkWebSocket(request)) return {std::move(*refused), false};
      return {HttpResponse{}, true};
    }
    return {router_.Serve(request), false};
  } catch (const std::exception& e) {
    logger::Print("API: recovered from a failure in %s %s: %s", request.method, request.path,
                  e.what());
  } catch (...) {
    logger::Print("API: recovered from a failure in %s %s", request.method, request.path);
  }
  return {HttpError(500, "Internal Server Error"), false};
}

std::optional<HttpResponse> Server::checkWebSocket(const HttpRequest& request) const {
  // Both headers are lists, so they are searched for the token instead of compared as a whole.
  if (!HasToken(request.Header("Connection"), "upgrade") ||
      !HasToken(request.Header("Upgrade"), "websocket")) {
    HttpResponse r = HttpError(400, "Bad Request");
    r.SetHeader("Sec-WebSocket-Version", "13");
    return r;
  }
  // Browsers always send Origin; other clients (no Origin) are accepted. A page may open the
  // socket only on the host that served it.
  if (request.HasHeader("Origin") &&
      !EqualsIgnoreCase(OriginHost(request.Header("Origin")), request.Header("Host"))) {
    HttpResponse r = HttpError(403, "Forbidden");
    r.SetHeader("Sec-WebSocket-Version", "13");
    return r;
  }
  return std::nullopt;
}

void Server::logRequest(const HttpRequest& r, int status, size_t size,
                        std::chrono::steady_clock::duration took) const {
  std::string line =
      RequestLogLine(r, status, size, std::chrono::duration<double, std::milli>(took).count()) +
      "\n";
  // One write for the whole line, newline included, keeps lines from parallel requests from
  // mixing; the flush shows them at once even when stdout is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Encodes the message once, before taking the lock, and gives all clients the same immutable text.
// The shared lock lets broadcasts run side by side while connects and disconnects wait. A payload
// that cannot be encoded is dropped silently.
void Server::broadcast(const std::string& type, const Json& payload) {
  std::string text;
  try {
    text = DumpJSON(WSMessageJson(type, payload));
  } catch (const std::exception&) {
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::shared_lock lock(ws_mu_);
  if (stopping_) return;
  for (const auto& client : ws_clients_) client->Send(shared);
}

void Server::BroadcastState(const AppState& state) { broadcast("state", stateDocument(state)); }

// Adds the folder keys that AppStateToJson cannot know: the place of the configuration directory
// and the download progress. Both GET /api/state and the "state" broadcast use it, so they have
// the same shape.
Json Server::stateDocument(const AppState& state) const {
  Json doc = AppStateToJson(state);
  // "folders" is null when the query failed; there is nothing to extend then.
  if (doc["folders"].is_array()) {
    // Gives the reference below something to bind to when statistics are absent; no folder is
    // found in it, so no progress keys are added.
    const FolderProgressMap none;
    const FolderProgressMap& progress = state.stats ? state.stats->folder_progress : none;
    for (Json& folder : doc["folders"]) {
      AddConfigDirKeys(indexing::PrivateDirIn(folder["localPath"].get<std::string>(), config_dir_),
                       folder);
      AddProgressKeys(progress, folder["id"].get<std::string>(), folder);
    }
  }
  return doc;
}

void Server::BroadcastStats(const sync::StatsSnapshot& stats) {
  // This record has no per-folder progress; clients get that from the state document.
  broadcast("stats", GlobalStatsToJson(&stats));
}

// Builds a fresh state and neither reads nor updates the cache behind GET /api/state.
void Server::RefreshAndBroadcast() { BroadcastState(BuildState()); }

void Server::streamLogs(std::stop_token stop) {
  logger::LogChannel* channel = logger::GetLogChannel();
  if (channel == nullptr) return;
  // Waits for the next entry and ends when Pop returns nothing, as it does on a stop request.
  // Entries are taken from the channel even when no client is connected.
  while (auto entry = channel->Pop(stop)) {
    Json payload = Json::object();
    payload["timestamp"] = TimeText(entry->timestamp);
    payload["level"] = entry->level;
    payload["message"] = entry->message;
    payload["category"] = entry->category;
    broadcast("log", payload);
  }
}

// Collects the state from its sources one after another. A source that is missing or fails leaves
// its field unset, which becomes null in the JSON, and the rest is still delivered.
AppState Server::BuildState() {
  AppState state;
  {
    config::Config cfg = config::Snapshot(cfg_);
    state.device_id = cfg.device_id;
    state.device_name = cfg.device_name;
  }
  state.folders = GetFoldersWithShares();
  if (stats_ != nullptr) state.stats = stats_->GetStats();
  if (manager_ != nullptr) state.peers = manager_->GetPeers();
  state.pending_shares = GetPendingShares();
  return state;
}

std::optional<std::vector<core::Folder>> Server::GetFoldersWithShares() {
  auto queried = state::FolderStore(db_).ListWithLinks();
  if (!queried) {
    logger::Error("API", "GetFoldersWithShares: failed to query folders: %s",
                  queried.error().message());
    return std::nullopt;
  }
  std::vector<core::Folder> folders = std::move(queried).value();
  for (core::Folder& f : folders) {
    auto summary = db_.GetFolderSummary(f.id);
    if (!summary) {
      logger::Error("API", "GetFoldersWithShares: failed to query folders: %s",
                    summary.error().message());
      // One failed summary discards the whole list, so clients see null instead of folders with
      // wrong counts.
      return std::nullopt;
    }
    f.file_count = summary->file_count;
    f.total_size = summary->total_size;
  }
  return folders;
}

std::optional<std::vector<PendingShareInfo>> Server::GetPendingShares() {
  auto scan = state::OfferStore(db_).Pending(/*log_filtered=*/true);
  if (!scan) {
    logger::Error("API", "GetPendingShares: failed to query: %s", scan.error().message());
    return std::nullopt;
  }
  if (scan->scanned > 0) {
    logger::Info(
        "API", "GetPendingShares: scanned=%d, filteredByLink=%d, filteredByLocal=%d, returning=%d",
        scan->scanned, scan->filtered_by_link, scan->filtered_by_local,
        static_cast<int>(scan->offers.size()));
  }
  // An empty result is reported like a failed query, as null and not []. An empty folder list, in
  // contrast, stays [].
  if (scan->offers.empty()) return std::nullopt;
  return std::move(scan->offers);
}

void Server::activateFolder(const core::Folder& folder) {
  // Watching begins before the scan, so a file changed while the scan runs can still be noticed. A
  // failure to watch is ignored and the scan goes ahead.
  if (watcher_ != nullptr) (void)watcher_->AddFolder(folder);
  if (scanner_ == nullptr) return;
  // Peers sharing the folder get its whole index as soon as it exists, not at their next poll.
  if (scanner_->ScanFolder(folder).ok() && manager_ != nullptr) {
    manager_->TriggerSyncForFolder(folder.id);
  }
}

// Uses a fixed body and no lock or database, which suits its place among the light requests in
// Start.
HttpResponse Server::handleHealth(HttpRequest&) {
  HttpResponse r;
  r.SetHeader("Content-Type", "application/json");
  r.body = R"({"status":"ok"})";
  return r;
}

HttpResponse Server::handleGetState(HttpRequest&) {
  // Taken before the state is built, so the cached document's age includes the time spent building
  // it.
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  {
    std::shared_lock lock(cache_mu_);
    // With a lifetime of 1000 ms, a document stamped 5000 is served up to 5999 and rebuilt at
    // 6000. A lifetime of 0 rebuilds while the clock does not run backwards.
    if (cached_state_ && now_ms - cache_time_ms_ < options_.state_cache_ttl.count()) {
      return RespondJSON(200, *cached_state_);
    }
  }
  // Built without holding the lock, so slow queries do not block readers. Two requests that find
  // the cache expired may both build, and the later one to finish is kept.
  Json doc = stateDocument(BuildState());
  {
    std::unique_lock lock(cache_mu_);
    cached_state_ = doc;
    cache_time_ms_ = now_ms;
  }
  return RespondJSON(200, doc);
}

HttpResponse Server::handleGetConfig(HttpRequest&) {
  config::Config cfg = config::Snapshot(cfg_);
  Json out = Json::object();
  out["deviceName"] = cfg.device_name;
  out["startOnBoot"] = cfg.start_on_boot;
  out["startMinimized"] = cfg.start_minimized;
  out["minimizeToTray"] = cfg.minimize_to_tray;
  // The key is left out when no custom server is set, so clients must treat it as optional.
  if (!cfg.custom_discovery_server.empty()) {
    out["customDiscoveryServer"] = cfg.custom_discovery_server;
  }
  out["maxConcurrentDownloads"] = cfg.max_concurrent_downloads;
  return RespondJSON(200, out);
}

// Validates the request, stores the folder and leaves watching and scanning to a background task.
// The checks run from the body's form to the path's content, and nothing is stored before all of
// them pass.
HttpResponse Server::handleAddFolder(HttpRequest& request) {
  std::string label, path;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("label", &label) || !body->GetString("path", &path) ||
      path.find('\0') != std::string::npos) {
    return HttpError(400, R"({"error": "Invalid request body"})");
  }
  if (label.empty() || path.empty()) {
    return HttpError(400, R"({"error": "Label and path are required"})");
  }
  // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
  if (label.size() > kMaxLabelBytes) {
    return HttpError(
        400, fmt::format(R"({{"error": "Label is longer than {} bytes"}})", kMaxLabelBytes));
  }
  if (auto problem = LocalPathProblem(path); !problem.empty()) {
    // The text goes into the JSON unescaped, so LocalPathProblem must return messages without
    // quotes or backslashes. The doubled braces are fmt's way to write single ones.
    return HttpError(400, fmt::format(R"({{"error": "{}"}})", problem));
  }
  auto id = crypto::NewUUID();
  if (!id) {
    logger::Error("API", "Failed to add folder to DB: %s", id.error().message());
    return HttpError(500, R"({"error": "Failed to add folder"})");
  }
  core::Folder folder;
  folder.id = *id;
  folder.label = label;
  folder.local_path = path;
  if (auto inserted = state::FolderStore(db_).Add(folder); !inserted) {
    logger::Error("API", "Failed to add folder to DB: %s", inserted.error().message());
    return HttpError(500, R"({"error": "Failed to add folder"})");
  }
  logger::Info("API", "Added new folder '%s' at path '%s'", label, path);
  // Runs after the insert, so the folder is already stored when it is scanned. The folder is
  // captured by copy because the task may outlive this call.
  tasks_.Run([this, folder] { activateFolder(folder); });
  Json out = Json::object();
  out["id"] = *id;
  out["status"] = "ok";
  // Tells the client at once what the state document would say about the configuration directory.
  AddConfigDirKeys(indexing::PrivateDirIn(path, config_dir_), out);
  return RespondJSON(201, out);
}

HttpResponse Server::handleOpenURL(HttpRequest& request) {
  std::string url;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("url", &url) || url.empty()) {
    return HttpError(400, R"({"error": "Invalid URL"})");
  }
  // A NUL would end the string early in C interfaces, so the address opened could differ from the
  // one checked.
  if (url.find('\0') != std::string::npos) {
    return HttpError(400, R"({"error": "URL must not contain a NUL character"})");
  }
  // Comes before the opener, so an address without a web scheme is never handed to the system.
  if (!platform::HasWebScheme(url)) return HttpError(400, R"({"error": "Invalid URL scheme"})");
  if (auto opened = opener_->OpenURL(url); !opened) {
    logger::Error("API", "Failed to open URL: %s", opened.error().message());
    return HttpError(500, R"({"error": "Failed to open URL"})");
  }
  Json out = Json::object();
  out["status"] = "ok";
  return RespondJSON(200, out);
}

// ui_ is filled in Start before the transport listens, so requests find it ready.
HttpResponse Server::handleStatic(HttpRequest& request) { return ServeStatic(ui_, request); }

}  // namespace lorvane::api
