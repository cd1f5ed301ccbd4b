#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/interfaces.h"
#include "api/server.h"
#include "config/config.h"
#include "indexing/scanner.h"
#include "indexing/watcher.h"
#include "platform/open_url.h"
#include "state/db.h"
#include "sync/stats.h"
#include "testing/testing.h"

namespace lorvane::api::testing {

using json = nlohmann::ordered_json;

// One HTTP answer as a client sees it.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const;
  json Json() const { return json::parse(body, nullptr, false); }
};

// Sends one request on a fresh connection to 127.0.0.1:`port` (or `host`) and reads the answer.
Reply Send(unsigned short port, const std::string& method, const std::string& target,
           const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {},
           const std::string& host = "127.0.0.1");

// Writes `raw` bytes to the server and reads one answer (for malformed requests).
Reply SendRaw(unsigned short port, const std::string& raw);

// The first non-loopback IPv4 address of this host, or "" when there is none.
std::string NonLoopbackAddress();

// A dashboard client on /ws: a reader thread keeps every message received.
class WsClient {
 public:
  // Connects and upgrades; throws when the upgrade is refused.
  WsClient(unsigned short port, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  ~WsClient();

  // Waits for the next message of that type (messages of other types stay queued).
  std::optional<json> WaitFor(const std::string& type,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every message received so far.
  std::vector<json> Received();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Outcome of a refused upgrade: the HTTP status, or 0 when the upgrade succeeded.
int TryUpgrade(unsigned short port, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers);

// A stand-in for the peer manager that records what the API asked of it.
class FakeManager : public PeerManager {
 public:
  void TriggerSyncForFolder(const core::FolderID& folder_id) override;
  void NotifyPeerOfPendingShare(const core::PeerID& peer_id,
                                const core::FolderID& folder_id) override;
  std::vector<core::Peer> GetPeers() override;

  void SetPeers(std::vector<core::Peer> peers);
  std::vector<core::FolderID> Triggers();
  std::vector<std::pair<core::PeerID, core::FolderID>> Notifications();

 private:
  std::mutex mu_;
  std::vector<core::Peer> peers_;
  std::vector<core::FolderID> triggers_;
  std::vector<std::pair<core::PeerID, core::FolderID>> notifications_;
};

class FakeOpener : public platform::UrlOpener {
 public:
  Status OpenURL(const std::string& url) override;
  // Recorded beside the URLs, as "dir:" followed by the path.
  Status OpenDirectory(const std::string& path) override;
  std::vector<std::string> Opened();
  void Fail(bool fail);

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool fail_ = false;
};

// A settable wall clock.
class FakeClock {
 public:
  core::Time Now();
  void Advance(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  core::Time now_ = std::chrono::system_clock::now();
};

// A whole API server on 127.0.0.1 over real parts: config.json in a temporary directory, a real
// SQLite database, a real statistics tracker, scanner and watcher; a fake peer manager and URL
// opener. The system clock drives tokens unless a test uses `clock`.
class ApiNode {
 public:
  struct Options {
    std::string listen_host = "127.0.0.1";
    bool use_fake_clock = false;
    bool with_watcher = true;
    const FileTree* ui = nullptr;
    std::function<void(Server&)> before_start;
  };
  ApiNode() : ApiNode(Options{}) {}
  explicit ApiNode(Options options);
  ~ApiNode();

  unsigned short port() const { return server_->port(); }
  Server& server() { return *server_; }
  config::Config& cfg() { return cfg_; }
  state::DB& db() { return *db_; }
  sync::StatsTracker& stats() { return *stats_; }
  FakeManager& manager() { return manager_; }
  FakeOpener& opener() { return opener_; }
  FakeClock& clock() { return clock_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path config_path() const { return dir_.path() / "config.json"; }
  std::vector<bool> StartOnBootCalls();

  // Logs in with the empty password (no password set) and keeps the token.
  std::string Login();
  // Sends with the kept token as a Bearer header.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "");
  // Adds a folder row directly.
  void InsertFolder(const std::string& id, const std::string& label, const std::string& path);
  void InsertDevice(const std::string& peer_id, const std::string& name);
  // One value of a single-row query (as text), or "" without rows.
  std::string QueryText(const std::string& sql, const std::vector<state::Value>& args = {});
  int64_t Count(const std::string& sql, const std::vector<state::Value>& args = {});

 private:
  lorvane::testing::TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<sync::StatsTracker> stats_;
  std::unique_ptr<indexing::Scanner> scanner_;
  std::unique_ptr<indexing::Watcher> watcher_;
  FakeManager manager_;
  FakeOpener opener_;
  FakeClock clock_;
  std::mutex boot_mu_;
  std::vector<bool> boot_calls_;
  std::unique_ptr<Server> server_;
  std::string token_;
};

}  // namespace lorvane::api::testing
