// The peer manager between nodes in one process: real databases, real folders, real peer servers
// over TLS on 127.0.0.1, managers dialling each other's server.

#include "peers/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "crypto/certificate.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "logger/logger.h"
#include "p2p/server.h"
#include "testing/testing.h"
#include "util/tcp_listener.h"

namespace lorvane::peers {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;
using lorvane::testing::WaitUntil;
using lorvane::testing::WriteFile;
using namespace std::chrono_literals;

template <typename T>
T Must(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

// Collects the process's log lines so that tests can wait for what the manager reports.
class LogTap {
 public:
  static LogTap& Get() {
    static LogTap* tap = new LogTap();
    return *tap;
  }
  // Number of lines containing `text`.
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  bool WaitFor(const std::string& text, int count = 1, std::chrono::milliseconds timeout = 15s) {
    return WaitUntil([&] { return Count(text) >= count; }, timeout);
  }
  // Forgets what was logged so far, so that each test counts its own lines.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  LogTap() {
    (void)logger::Init(lorvane::testing::ProcessTempDir());
    logger::SetLogLevel("DEBUG");
    reader_ = std::thread([this] {
      logger::LogChannel* channel = logger::GetLogChannel();
      if (channel == nullptr) return;
      while (auto entry = channel->Pop()) {
        std::lock_guard lock(mu_);
        lines_.push_back(entry->category + ": " + entry->message);
      }
    });
    // At exit the reader must stop waiting before the process logger (and its queue) goes.
    std::atexit([] {
      if (logger::LogChannel* channel = logger::GetLogChannel()) channel->Close();
      LogTap& tap = Get();
      if (tap.reader_.joinable()) tap.reader_.join();
    });
  }
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Options that make the manager's timers fit a test.
ManagerOptions FastOptions() {
  ManagerOptions o;
  o.direct_timeout = 2s;
  o.reconnect_delays = {50ms};
  o.sync_poll_interval = 100ms;
  o.shared_folders_timeout = 1s;
  o.folder_sync_cooldown = 0ms;
  o.trigger_debounce = 0ms;
  o.keepalive_interval = 200ms;
  return o;
}

// One node: identity, database, folder, scanner, statistics, peer server and peer manager, wired
// as the daemon wires them.
class Node {
 public:
  Node(const fs::path& dir, const std::string& name) : name_(name), dir_(dir / name) {
    fs::create_directories(dir_ / "folder");
    id = Must(crypto::NewUUID());
    auto keypair = Must(crypto::GenerateKeypair());
    auto cert = Must(crypto::GenerateTLSCertificate(keypair, id));
    public_key = keypair.PublicKeyString();
    cfg.device_id = id;
    cfg.device_name = name;
    cfg.max_concurrent_downloads = 2;
    cfg.cert_path = (dir_ / "cert.pem").string();
    cfg.key_path = (dir_ / "key.pem").string();
    std::ofstream(cfg.cert_path) << cert.cert_pem;
    std::ofstream(cfg.key_path) << cert.key_pem;
    db = Must(state::NewDB(dir_ / "state.db"));
    stats = std::make_unique<sync::StatsTracker>(db.get());
    scanner = indexing::NewScanner(*db);
    listener.emplace(Must(util::TcpListener::Listen("0")));
    port = std::to_string(listener->port());
    startServer();
  }
  ~Node() {
    if (manager) manager->Shutdown();
    stopServer();
    manager.reset();
  }

  // The manager dials every peer on `peer_port`.
  void StartManager(const std::string& peer_port, ManagerOptions options = FastOptions()) {
    options.peer_port = peer_port;
    manager = NewManager(id, name_, *db, *stats, *scanner, cfg, options);
  }

  void stopServer() {
    if (server) {
      server->Stop();
      server.reset();
    }
    if (listener) listener->Close();
  }
  // Serves again on the same port, as a restarted node would.
  void restartServer() {
    listener.emplace(Must(util::TcpListener::Listen(port)));
    startServer();
  }

  void Pair(const Node& peer) {
    ASSERT_TRUE(
        db->Exec("INSERT INTO devices (peer_id, name, public_key, status, paired_at) "
                 "VALUES (?, ?, ?, 'paired', 0)",
                 {peer.id, peer.name_, peer.public_key}));
  }
  // A folder of this node at `rel` (under its directory), shared with `peer` when given, and
  // scanned once as the node scans each folder it starts with or adds, unless `scan` is false.
  core::Folder AddFolder(const core::FolderID& folder_id, const std::string& rel, const Node* peer,
                         bool scan = true) {
    core::Folder f;
    f.id = folder_id;
    f.label = rel;
    f.local_path = (dir_ / rel).string();
    fs::create_directories(f.local_path);
    EXPECT_TRUE(db->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                         {f.id, f.label, f.local_path}));
    if (peer != nullptr) Share(folder_id, *peer);
    if (scan) (void)scanner->ScanFolder(f);
    return f;
  }
  void Share(const core::FolderID& folder_id, const Node& peer) {
    EXPECT_TRUE(
        db->Exec("INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) "
                 "VALUES (?, ?, 'sync', 0)",
                 {folder_id, peer.id}));
  }
  core::Peer LanUpdate() const {
    core::Peer p;
    p.id = id;
    p.name = name_;
    p.addresses = {"127.0.0.1"};
    p.status = core::PeerStatus::kOnline;
    return p;
  }
  int64_t Count(const std::string& sql, const std::vector<state::Value>& args) {
    int64_t n = -1;
    (void)db->QueryRow(sql, args, [&](const state::Row& r) {
      n = r.Int(0);
      return OkStatus();
    });
    return n;
  }
  std::optional<core::Peer> PeerEntry(const core::PeerID& peer_id) {
    for (auto& p : manager->GetPeers()) {
      if (p.id == peer_id) return p;
    }
    return std::nullopt;
  }

  const std::string name_;
  const fs::path dir_;
  core::PeerID id;
  std::string public_key;
  config::Config cfg;
  std::unique_ptr<state::DB> db;
  std::unique_ptr<sync::StatsTracker> stats;
  std::unique_ptr<indexing::Scanner> scanner;
  std::optional<util::TcpListener> listener;
  std::string port;
  std::unique_ptr<p2p::Server> server;
  std::unique_ptr<Manager> manager;

 private:
  void startServer() {
    server = p2p::NewServer(id, name_, *db, *stats, cfg);
    server->OnPeerConnected = [this](const core::PeerID& peer, const std::string& name,
                                     const std::string& host) {
      if (manager) manager->MarkPeerActive(peer, name, host);
    };
    server->OnPeerActivity = [this](const core::PeerID& peer) {
      if (manager) manager->KeepAlivePeer(peer);
    };
    server->OnIndexReceived = [this](const core::PeerID& peer, const core::FolderID& folder,
                                     sync::RemoteIndex files) {
      if (manager) manager->HandleReceivedIndex(peer, folder, std::move(files));
    };
    ASSERT_TRUE(server->Start(listener->fd()));
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { LogTap::Get().Clear(); }
  // A and B paired with each other, managers running (A dials B; B dials A).
  void PairBoth() {
    a_.Pair(b_);
    b_.Pair(a_);
    a_.StartManager(b_.port);
    b_.StartManager(a_.port);
  }
  LogTap& log() { return LogTap::Get(); }

  TempDir dir_;
  Node a_{dir_.path(), "alpha"};
  Node b_{dir_.path(), "beta"};
};

TEST(AddressTest, PriorityOrdersLoopbackPrivatePublicLinkLocalIPv6Names) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1", 1},
      {"192.168.1.20", 10},
      {"10.0.0.7", 20},
      {"172.16.0.1", 30},
      {"172.31.255.1", 30},
      {"172.32.0.1", 50},
      {"203.0.113.7", 50},
      {"169.254.3.4", 80},
      {"[fe80::1]:50051", 90},
      {"[::ffff:10.1.2.3]:1", 20},
      {"10.0.0.7:50051", 20},
      {"fe80::1", 100},
      {"[fe80::1]", 100},
      {"peer.example", 100},
      {"", 100},
  };
  for (const auto& [address, priority] : cases) {
    EXPECT_EQ(AddressPriority(address), priority) << address;
  }
  std::vector<std::string> addrs = {"peer.example", "[fe80::1]:1", "169.254.0.9", "8.8.8.8",
                                    "172.20.0.1",   "10.1.1.1",    "192.168.0.2", "127.0.0.1"};
  SortAddressesByPriority(addrs);
  EXPECT_EQ(FormatList(addrs),
            "[127.0.0.1 192.168.0.2 10.1.1.1 172.20.0.1 8.8.8.8 169.254.0.9 [fe80::1]:1 "
            "peer.example]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST_F(ManagerTest, PairedPeersConnectAndFilesFlowBothWays) {
  PairBoth();
  core::Folder fa = a_.AddFolder("shared-folder", "docs", &b_);
  core::Folder fb = b_.AddFolder("shared-folder", "docs", &a_);

  WriteFile(fs::path(fa.local_path) / "from-a.txt", "written on alpha");
  (void)a_.scanner->ScanFolder(fa);
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));

  // The dialled side sees the caller as an incoming peer; the dialler as a direct connection.
  ASSERT_TRUE(WaitUntil([&] {
    auto p = b_.PeerEntry(a_.id);
    return p && p->status == core::PeerStatus::kConnected &&
           p->connection_type == core::ConnectionType::kIncoming;
  }));
  auto seen_by_a = a_.PeerEntry(b_.id);
  ASSERT_TRUE(seen_by_a);
  EXPECT_EQ(seen_by_a->connection_type, core::ConnectionType::kDirect);
  EXPECT_TRUE(seen_by_a->is_paired);
  EXPECT_EQ(seen_by_a->addresses, std::vector<std::string>{"127.0.0.1"});
  // Beta offers back the folder alpha shares with it: the handshake links it at once, so alpha
  // lists the share and the link.
  ASSERT_EQ(seen_by_a->shared_folders.size(), 2u);
  EXPECT_EQ(seen_by_a->shared_folders[0].mode, "sync");
  EXPECT_EQ(seen_by_a->shared_folders[1].mode, "linked");
  EXPECT_EQ(seen_by_a->shared_folders[1].folder_id, fa.id);

  // The poll loop syncs the shared folder both ways, though only alpha dialled.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(fs::path(fb.local_path) / "from-a.txt"); }));
  EXPECT_EQ(ReadFile(fs::path(fb.local_path) / "from-a.txt"), "written on alpha");
  WriteFile(fs::path(fb.local_path) / "from-b.txt", "written on beta");
  (void)b_.scanner->ScanFolder(fb);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(fs::path(fa.local_path) / "from-b.txt"); }));
  EXPECT_EQ(ReadFile(fs::path(fa.local_path) / "from-b.txt"), "written on beta");

  // A local trigger on alpha reaches beta without waiting for a poll.
  WriteFile(fs::path(fa.local_path) / "triggered.txt", "now");
  (void)a_.scanner->ScanFolder(fa);
  a_.manager->TriggerSyncForFolder(fa.id);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(fs::path(fb.local_path) / "triggered.txt"); }));
}

TEST_F(ManagerTest, AFolderSyncsOnlyOnceItsFirstScanHasEnded) {
  PairBoth();
  core::Folder fa = a_.AddFolder("scanned-later", "docs-a", &b_);
  core::Folder fb = b_.AddFolder("scanned-later", "docs-b", &a_, /*scan=*/false);
  WriteFile(fs::path(fa.local_path) / "only-a.txt", "written on alpha");
  (void)a_.scanner->ScanFolder(fa);
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  b_.manager->HandlePeerUpdate(a_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  ASSERT_TRUE(WaitUntil([&] { return b_.manager->IsConnected(a_.id); }));

  // Alpha's exchanges reach beta, whose index of the folder is not known to match its disk yet:
  // beta plans nothing with it, and a local trigger does not sync it either.
  const std::string received =
      "Processing received index from peer " + a_.id + " for folder scanned-later";
  ASSERT_TRUE(log().WaitFor(received, 2));
  b_.manager->TriggerSyncForFolder(fb.id);
  ASSERT_TRUE(log().WaitFor(received, 4));
  EXPECT_EQ(log().Count("Processing passive index for 'docs-b'"), 0);
  EXPECT_EQ(log().Count("StartSync called for folder 'docs-b'"), 0);
  EXPECT_GT(log().Count("Folder 'docs-b' waits for its first scan before it syncs"), 0);

  // Once its scan has ended, the folder syncs.
  (void)b_.scanner->ScanFolder(fb);
  b_.manager->TriggerSyncForFolder(fb.id);
  ASSERT_TRUE(log().WaitFor("StartSync called for folder 'docs-b'"));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(fs::path(fb.local_path) / "only-a.txt"); }));
  EXPECT_EQ(ReadFile(fs::path(fb.local_path) / "only-a.txt"), "written on alpha");
}

TEST_F(ManagerTest, UpdatesThatMustNotStartARace) {
  a_.Pair(b_);
  b_.Pair(a_);
  a_.StartManager(b_.port);
  Node stranger(dir_.path(), "stranger");

  core::Peer offline = b_.LanUpdate();
  offline.status = core::PeerStatus::kOffline;
  a_.manager->HandlePeerUpdate(offline);
  EXPECT_TRUE(log().WaitFor("Peer beta reported OFFLINE by discovery server"));

  core::Peer self;
  self.id = a_.id;
  self.name = "alpha";
  self.addresses = {"127.0.0.1"};
  self.status = core::PeerStatus::kOnline;
  a_.manager->HandlePeerUpdate(self);

  for (int i = 0; i < 3; ++i) a_.manager->HandlePeerUpdate(stranger.LanUpdate());
  EXPECT_TRUE(log().WaitFor("Peer stranger is ONLINE but NOT PAIRED. Skipping auto-connect.", 3));
  EXPECT_EQ(log().Count("Racing"), 0);
  EXPECT_FALSE(a_.manager->IsConnected(b_.id));
  EXPECT_FALSE(a_.manager->IsConnected(stranger.id));
  // A device heard of but not paired is not listed.
  for (const auto& p : a_.manager->GetPeers()) EXPECT_NE(p.id, stranger.id);

  // Offline never disconnects.
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  a_.manager->HandlePeerUpdate(offline);
  EXPECT_TRUE(log().WaitFor("Discovery says beta is offline, but we are connected."));
  EXPECT_TRUE(a_.manager->IsConnected(b_.id));
}

TEST_F(ManagerTest, ServerWithAnotherIdentityFailsTheRaceAndBacksOff) {
  // Alpha believes "impostor" lives at beta's address; beta's certificate names beta.
  ManagerOptions options = FastOptions();
  options.direct_timeout = 300ms;
  options.reconnect_delays = {10ms, 20ms, 40ms, 80ms, 160ms, 300ms};
  a_.StartManager(b_.port, options);
  ASSERT_TRUE(a_.db->Exec("INSERT INTO devices (peer_id, name, public_key) VALUES (?, ?, ?)",
                          {"impostor", "impostor", b_.public_key}));
  core::Peer update = b_.LanUpdate();
  update.id = "impostor";
  update.name = "impostor";
  a_.manager->HandlePeerUpdate(update);

  ASSERT_TRUE(log().WaitFor("Will attempt to reconnect to impostor", 7, 30s));
  const auto lines = log().Matching("Will attempt to reconnect to impostor");
  const std::vector<std::string> expected = {
      "in 10ms (attempt 1)",  "in 20ms (attempt 2)",  "in 40ms (attempt 3)", "in 80ms (attempt 4)",
      "in 160ms (attempt 5)", "in 300ms (attempt 6)", "in 300ms (attempt 7)"};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
  }
  EXPECT_GE(log().Count("All connection methods failed for impostor"), 7);
  EXPECT_FALSE(a_.manager->IsConnected("impostor"));
  EXPECT_EQ(log().Count("Handshake successful with beta"), 0);
}

TEST_F(ManagerTest, PeerThatDoesNotKnowUsRefusesAndIsNotRetried) {
  a_.Pair(b_);  // beta has no row for alpha
  a_.StartManager(b_.port);
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(log().WaitFor("Peer beta rejected us (not paired). Stopping reconnection attempts."));
  EXPECT_FALSE(a_.manager->IsConnected(b_.id));
  EXPECT_EQ(log().Count("Will attempt to reconnect to " + b_.id), 0);
}

TEST_F(ManagerTest, FailedPollsDisconnectAndThePeerIsReachedAgain) {
  ManagerOptions options = FastOptions();
  options.keepalive_interval = 1h;  // the failed polls, not the health check, notice the loss
  a_.Pair(b_);
  b_.Pair(a_);
  a_.StartManager(b_.port, options);
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));

  b_.stopServer();
  ASSERT_TRUE(log().WaitFor("Sync Loop: Too many errors from " + b_.id));
  for (const char* n : {"(1/3)", "(2/3)", "(3/3)"}) {
    EXPECT_EQ(log().Count("Sync Loop: Error getting shared folders from " + b_.id + " " + n), 1)
        << n;
  }
  ASSERT_TRUE(log().WaitFor("Disconnected from peer " + b_.id + ", scheduling reconnect"));

  // Beta comes back on the same port; alpha's scheduled reconnections find it by themselves.
  b_.restartServer();
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }, 20s));
  EXPECT_TRUE(log().WaitFor("Handshake successful with beta", 2));
}

// The scheduler is told when a connection leaves the table: its poll loop ends at once, not at
// its next poll, and does not go on using the dropped connection.
TEST_F(ManagerTest, RemovedPeerEndsItsPollLoopAtOnce) {
  ManagerOptions options = FastOptions();
  options.sync_poll_interval = 1h;  // only the disconnection can end the loop in time
  options.keepalive_interval = 1h;
  a_.Pair(b_);
  b_.Pair(a_);
  a_.StartManager(b_.port, options);
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  ASSERT_TRUE(log().WaitFor("No sync targets found for peer " + b_.id));

  a_.manager->RemovePeer(b_.id);
  EXPECT_FALSE(a_.manager->IsConnected(b_.id));
  EXPECT_TRUE(log().WaitFor("Sync loop: Peer " + b_.id + " disconnected, stopping sync loop"));

  // The peer connects again and gets a loop of its own; shutting down ends it quietly.
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  ASSERT_TRUE(log().WaitFor("No sync targets found for peer " + b_.id, 2));
  a_.manager->Shutdown();
  EXPECT_EQ(log().Count("Sync loop: Peer " + b_.id + " disconnected"), 1);
}

TEST_F(ManagerTest, OffersBecomePendingSharesOrLinksAndStaleOffersGo) {
  ManagerOptions options = FastOptions();
  options.stale_offer_age = 0ms;
  a_.Pair(b_);
  b_.Pair(a_);
  a_.StartManager(b_.port, options);
  b_.StartManager(a_.port, options);
  a_.AddFolder("mutual", "mutual", &b_);
  b_.AddFolder("mutual", "mutual", &a_);
  b_.AddFolder("only-beta", "only-beta", &a_);

  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  const std::string links =
      "SELECT COUNT(*) FROM folder_links WHERE local_folder_id = ? AND remote_folder_id = ? AND "
      "peer_id = ?";
  const std::string pending =
      "SELECT COUNT(*) FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?";
  ASSERT_TRUE(WaitUntil([&] { return a_.Count(links, {"mutual", "mutual", b_.id}) == 1; }));
  EXPECT_EQ(a_.Count(pending, {"mutual", b_.id}), 0);
  EXPECT_EQ(a_.Count(pending, {"only-beta", b_.id}), 1);

  // Beta stops sharing: the offer goes once it is old enough.
  ASSERT_TRUE(b_.db->Exec("DELETE FROM folder_shares WHERE folder_id = 'only-beta'"));
  ASSERT_TRUE(WaitUntil([&] { return a_.Count(pending, {"only-beta", b_.id}) == 0; }));
  EXPECT_TRUE(log().WaitFor("Removed stale pending share only-beta from " + b_.id));
}

TEST_F(ManagerTest, TriggersWithinTheDebounceStartOneImmediateAndOneDelayedSync) {
  ManagerOptions options = FastOptions();
  options.trigger_debounce = 400ms;
  options.folder_sync_cooldown = 1h;  // keep the poll loop's own syncs out of the count
  a_.Pair(b_);
  b_.Pair(a_);
  a_.StartManager(b_.port, options);
  a_.AddFolder("debounced", "debounced", &b_);
  b_.AddFolder("debounced", "debounced", &a_);
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  ASSERT_TRUE(log().WaitFor("Found 1 sync targets for peer " + b_.id));

  const std::string line = "Syncing folder 'debounced' with 1 peers";
  const int before = log().Count(line);
  a_.manager->TriggerSyncForFolder("debounced");
  ASSERT_TRUE(log().WaitFor(line, before + 1));
  // Two more changes right after that sync started: one delayed sync for both.
  a_.manager->TriggerSyncForFolder("debounced");
  a_.manager->TriggerSyncForFolder("debounced");
  ASSERT_TRUE(log().WaitFor(line, before + 2));
  // One more change is delayed again; by the time its sync starts, a second delayed sync from
  // the pair above would have started too.
  a_.manager->TriggerSyncForFolder("debounced");
  ASSERT_TRUE(log().WaitFor(line, before + 3));
  EXPECT_EQ(log().Count(line), before + 3);
}

TEST_F(ManagerTest, UnpairNeedsAConnectionAndShutdownEmptiesTheTable) {
  PairBoth();
  EXPECT_EQ(a_.manager->UnpairPeer(b_.id).error().message(), "peer not connected");
  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  ASSERT_TRUE(WaitUntil([&] { return a_.manager->IsConnected(b_.id); }));
  EXPECT_TRUE(a_.manager->UnpairPeer(b_.id));

  a_.manager->Shutdown();
  EXPECT_FALSE(a_.manager->IsConnected(b_.id));
  EXPECT_TRUE(log().WaitFor("Closing connection to " + b_.id));
  a_.manager->Shutdown();  // a second call changes nothing
  EXPECT_EQ(log().Count("Closing connection to " + b_.id), 1);
}

// A handshake still under way when Shutdown empties the table must not put its connection back.
TEST_F(ManagerTest, HandshakeThatEndsAfterShutdownLeavesTheTableEmpty) {
  PairBoth();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  b_.server->OnPeerConnected = [&](const core::PeerID&, const std::string&, const std::string&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  };
  const auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release_at_exit{release};

  a_.manager->HandlePeerUpdate(b_.LanUpdate());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  a_.manager->Shutdown();
  release();
  EXPECT_TRUE(log().WaitFor("Dropping connection to " + b_.LanUpdate().name + ": shutting down"));
  EXPECT_FALSE(a_.manager->IsConnected(b_.id));
}

}  // namespace
}  // namespace lorvane::peers
