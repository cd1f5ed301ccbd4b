#include "app/daemon.h"

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/local_addresses.h"
#include "crypto/keys.h"
#include "logger/logger.h"
#include "p2p/runtime.h"
#include "util/path_claims.h"
#include "util/signals.h"

namespace lorvane::app {
namespace {

// The periodic trim gives memory back when this much of the heap is free; the free heap is
// counted again when resident memory grew by this much, or after this long.
constexpr size_t kTrimFreeBytes = size_t{16} << 20;
constexpr size_t kTrimGrowthBytes = size_t{16} << 20;
constexpr auto kTrimRecount = std::chrono::minutes(5);

// Resident memory of this process; 0 when it cannot be read.
size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// The API's view of the peer manager.
class ApiPeerManager final : public api::PeerManager {
 public:
  explicit ApiPeerManager(peers::Manager& manager) : manager_(manager) {}
  void TriggerSyncForFolder(const core::FolderID& folder) override {
    manager_.TriggerSyncForFolder(folder);
  }
  void NotifyPeerOfPendingShare(const core::PeerID& peer, const core::FolderID& folder) override {
    manager_.NotifyPeerOfPendingShare(peer, folder);
  }
  std::vector<core::Peer> GetPeers() override { return manager_.GetPeers(); }

 private:
  peers::Manager& manager_;
};

// The pairing endpoints' view of the peer manager.
class ApiPeerUnpairer final : public api::PeerUnpairer {
 public:
  explicit ApiPeerUnpairer(peers::Manager& manager) : manager_(manager) {}
  Status UnpairPeer(const core::PeerID& peer) override { return manager_.UnpairPeer(peer); }
  void RemovePeer(const core::PeerID& peer) override { manager_.RemovePeer(peer); }

 private:
  peers::Manager& manager_;
};

}  // namespace

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {}

Daemon::~Daemon() { Shutdown(); }

Status Daemon::Start() {
  const std::filesystem::path dir = options_.config_dir;
  // A logger that cannot open its file still prints to standard output.
  (void)logger::Init(dir);
  logger::Info("SYS", "Lorvane Daemon Starting (headless mode)...");

  auto cfg = config::Load(dir / "config.json");
  if (!cfg) return cfg.error().Wrap("Failed to load config");
  config_ = std::make_unique<config::Config>(std::move(cfg).value());

  auto db = state::NewDB(dir / "state.db");
  if (!db) return db.error().Wrap("Failed to init DB");
  db_ = std::move(db).value();

  stats_ = std::make_unique<sync::StatsTracker>(db_.get());
  // The configuration directory (database, log, key) is never indexed, synced or served, even
  // when a folder contains it.
  indexing::ScannerOptions scanner_options;
  scanner_options.private_dir = dir;
  // Downloads and the pushes peers send take turns on each path; the scanner leaves their
  // temporary files alone.
  auto claims = std::make_shared<util::PathClaims>();
  scanner_options.claims = claims;
  scanner_ = indexing::NewScanner(*db_, std::move(scanner_options));
  peers::ManagerOptions manager_options;
  manager_options.engine.private_dir = dir;
  manager_options.engine.transfer.claims = claims;
  manager_ = peers::NewManager(config_->device_id, config_->device_name, *db_, *stats_, *scanner_,
                               *config_, std::move(manager_options));

  auto watcher = indexing::NewWatcher(*scanner_);
  if (!watcher) return watcher.error().Wrap("Failed to create file watcher");
  watcher_ = std::move(watcher).value();
  watcher_->Run();

  auto listener = util::TcpListener::Listen(options_.grpc_port);
  if (!listener) return listener.error().Wrap("gRPC listen failed");
  grpc_listener_ = std::move(listener).value();

  p2p::ServerOptions peer_options;
  peer_options.private_dir = dir;
  peer_options.claims = claims;
  peer_server_ = p2p::NewServer(config_->device_id, config_->device_name, *db_, *stats_, *config_,
                                std::move(peer_options));
  peer_server_->OnPeerConnected = [this](const core::PeerID& id, const std::string& name,
                                         const std::string& remote) {
    manager_->MarkPeerActive(id, name, remote);
  };
  peer_server_->OnPeerActivity = [this](const core::PeerID& id) { manager_->KeepAlivePeer(id); };
  peer_server_->OnIndexReceived = [this](const core::PeerID& id, const core::FolderID& folder,
                                         sync::RemoteIndex files) {
    manager_->HandleReceivedIndex(id, folder, std::move(files));
  };
  if (auto served = peer_server_->Start(grpc_listener_->fd()); !served) {
    logger::Error("P2P", "gRPC server failed: %s", served.error().message());
  } else {
    tasks_.Run([this] {
      if (auto ended = peer_server_->Wait(); !ended) {
        logger::Error("P2P", "gRPC server failed: %s", ended.error().message());
      }
    });
  }
  logger::Info("P2P", "gRPC server listening on :%s", options_.grpc_port);

  watcher_->SetOnChange(
      [this](const core::FolderID& folder) { manager_->TriggerSyncForFolder(folder); });
  tasks_.Run([this] { startupFolderPass(); });
  tasks_.Run([this](std::stop_token stop) {
    util::RunEvery(stop, std::chrono::hours(1), /*tick_first=*/true, [this] {
      scanner_->CleanupExpiredTombstones();
      scanner_->CleanupOrphanedTempFiles();
    });
  });

  // Freed heap memory goes back to the system only when there is a good deal of it. Trimming
  // every time gave back the few MiB an index exchange uses, and the next exchange, 15 s later,
  // took them again page by page: a third of an idle node's CPU time. Counting the free heap
  // walks every arena, so it is done only when the process grew well past its size at the last
  // count, or when that count is minutes old.
  tasks_.Run([](std::stop_token stop) {
    size_t resident_at_count = 0;
    auto counted_at = std::chrono::steady_clock::now();
    util::RunEvery(stop, std::chrono::seconds(30), /*tick_first=*/false, [&] {
      const auto now = std::chrono::steady_clock::now();
      const bool grew = ResidentBytes() >= resident_at_count + kTrimGrowthBytes;
      if (!grew && now - counted_at < kTrimRecount) return;
      counted_at = now;
      if (mallinfo2().fordblks >= kTrimFreeBytes) malloc_trim(0);
      resident_at_count = ResidentBytes();
    });
  });

  // LAN discovery always announces the peer port, whatever port this node listens on.
  mdns_ = lan::NewMDNSService(config_->device_id, config_->device_name, 50051);
  if (auto announced = mdns_->StartAnnounce(); !announced) {
    logger::Error("NET", "mDNS announce failed: %s", announced.error().message());
  }
  // Found peers reach the manager one at a time, on the browser's own delivery thread.
  mdns_->StartBrowse([this](core::Peer peer) { manager_->HandlePeerUpdate(peer); });

  api_unpairer_ = std::make_unique<ApiPeerUnpairer>(*manager_);
  pairing_ = std::make_unique<discovery::PairingHandler>(*config_, *db_, api_unpairer_.get());
  startDiscovery();

  api_peers_ = std::make_unique<ApiPeerManager>(*manager_);
  api_ = api::NewServer(*config_, dir / "config.json", *db_, watcher_.get(), scanner_.get(),
                        api_peers_.get(), stats_.get());
  api_->SetPairingRoutes([this](api::Router& router, const api::Middleware& token_check) {
    pairing_->RegisterRoutes(router, token_check);
  });
  if (auto serving = api_->Start(options_.port); !serving) return serving.error();
  logger::Info("API", "HTTP server listening on :%s", options_.port);
  broadcast_ = std::make_unique<api::BroadcastLoop>(*config_, *api_, api_peers_.get(), *stats_);
  broadcast_->Start();

  logger::Info("SYS", "Lorvane daemon running. Press Ctrl+C to stop.");
  return OkStatus();
}

void Daemon::startDiscovery() {
  std::optional<crypto::Keypair> keypair;
  if (!config_->public_key.empty() && !config_->private_key.empty()) {
    auto loaded = crypto::LoadKeypair(config_->public_key, config_->private_key);
    if (!loaded) {
      logger::Error("NET", "Failed to load keypair: %s", loaded.error().message());
    } else {
      keypair = std::move(loaded).value();
    }
  }
  discovery::RegisterPayload self;
  self.id = config_->device_id;
  self.name = config_->device_name;
  self.addresses = config::GetLocalAddresses();
  self.paired_devices = discovery::PairedDeviceIds(*db_);
  std::vector<std::string> servers = config_->GetDiscoveryServers();
  const std::string primary = servers.empty() ? "" : servers.front();
  if (!servers.empty()) servers.erase(servers.begin());
  discovery_ = std::make_unique<discovery::Client>(primary, std::move(servers), std::move(self),
                                                   std::move(keypair));

  if (auto connected = discovery_->Connect(); !connected) {
    logger::Info("NET", "Discovery connect failed: %s", connected.error().message());
  }
  // Runs even when no server answered at start: the read loop then keeps trying with its
  // back-off, so a node that started offline still finds its peers once the network is up.
  discovery_->Run();
  manager_->SetDiscoveryClient(discovery_.get());
  pairing_->SetDiscoveryClient(discovery_.get());

  tasks_.Run([this](std::stop_token stop) {
    (void)PublishPublicAddress(stop, options_.public_address_delay, *manager_, *discovery_);
  });
  tasks_.Run([this](std::stop_token stop) {
    while (auto update = discovery_->PeerEvents.Pop(stop)) {
      logger::Debug("DISCOVERY", "Peer update from discovery server: %s (%s) %s", update->name,
                    update->id, update->status);
      core::Peer peer;
      peer.id = update->id;
      peer.name = update->name;
      peer.addresses = update->addresses;
      peer.public_addr = update->public_addr;
      peer.status = core::ParsePeerStatus(update->status);
      manager_->HandlePeerUpdate(peer);
    }
  });
  tasks_.Run([this](std::stop_token stop) {
    while (auto event = discovery_->PairingEvents.Pop(stop)) pairing_->HandlePairingEvent(*event);
  });
  tasks_.Run([this](std::stop_token stop) {
    while (auto event = discovery_->UnpairEvents.Pop(stop)) pairing_->HandleUnpairEvent(*event);
  });
  tasks_.Run([this](std::stop_token stop) {
    while (auto request = discovery_->ConnectionRequestEvents.Pop(stop)) {
      answerConnectionRequest(*request);
    }
  });
}

bool PublishPublicAddress(std::stop_token stop, std::chrono::milliseconds delay,
                          peers::Manager& manager, discovery::Client& client) {
  if (!util::SleepFor(stop, delay)) return false;
  const std::string address = manager.GetNATInfo().public_addr;
  if (!address.empty()) {
    logger::Info("NET", "Publishing public address to discovery server: %s", address);
    client.SetPublicAddress(address);
  }
  return true;
}

void Daemon::answerConnectionRequest(const discovery::ConnectionRequestPayload& request) {
  // Dialling whatever addresses a request names would let anyone make this node connect to
  // arbitrary hosts; only paired devices are dialled.
  auto paired = db_->IsPairedDevice(request.requester_id);
  if (!paired || !*paired) {
    logger::Warn("REVERSE", "Refused connection request from %s (%s): not a paired device",
                 request.requester_name, request.requester_id);
    (void)discovery_->RespondToConnectionRequest(request.request_id, request.requester_id, false,
                                                 "not paired");
    return;
  }
  manager_->HandleConnectionRequest(peers::ConnectionRequest{
      request.requester_id, request.requester_name, request.addresses, request.public_addr});
  (void)discovery_->RespondToConnectionRequest(request.request_id, request.requester_id, true, "");
}

void Daemon::startupFolderPass() {
  auto folders = db_->ListFolders();
  if (!folders) return;
  for (const core::Folder& folder : *folders) {
    (void)watcher_->AddFolder(folder);
    tasks_.Run([this, folder] {
      // Peers wait for this first scan (the index may lack what changed while the node was
      // down); its end syncs them.
      (void)scanner_->ScanFolder(folder);
      manager_->TriggerSyncForFolder(folder.id);
    });
  }
}

void Daemon::Shutdown() {
  if (shut_down_.exchange(true)) return;
  // Each step runs only for what was built: a start-up that failed half-way still closes what
  // it opened.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"API server",
       [this] {
         if (broadcast_) broadcast_->Stop();
         if (api_) api_->Stop();
       }},
      // The browser hands found peers to the manager: it goes before the manager does.
      {"LAN discovery", [this] { mdns_.reset(); }},
      {"discovery client",
       [this] {
         if (!discovery_) return;
         if (manager_) manager_->SetDiscoveryClient(nullptr);
         if (pairing_) pairing_->SetDiscoveryClient(nullptr);
         discovery_->Close();
       }},
      // Ends the sync scheduler and every connection; a transfer cut off here leaves only its
      // temporary file, which the next start resumes or cleans up.
      {"peer manager",
       [this] {
         if (manager_) manager_->Shutdown();
       }},
      // Calls from peers end within the server's grace period; a sync that runs inside one (the
      // plan for a received index) was cut off with the connections above. A connection or
      // index arriving in between finds the manager closed and is dropped.
      {"peer server",
       [this] {
         if (peer_server_) peer_server_->Stop();
         if (grpc_listener_) grpc_listener_->Close();
       }},
      // Folder scans and the periodic maintenance still use the database: scans under way end
      // early (a stopped scan detects no deletions) and the tasks are joined.
      {"background tasks",
       [this] {
         if (scanner_) scanner_->Stop();
         tasks_.Close();
       }},
      {"sync history",
       [this] {
         if (stats_) stats_->FlushHistory();
       }},
      {"file watcher",
       [this] {
         if (watcher_) watcher_->Close();
       }},
      {"database",
       [this] {
         if (db_) db_->Close();
       }},
  };
  for (const auto& [name, step] : steps) {
    logger::Info("SYS", "Stopping %s", name);
    step();
  }
}

void RunDaemon(const DaemonOptions& options) {
  // Many threads allocate and free large indexes during syncs; with one heap arena per thread
  // the freed memory stays resident. Two arenas, trimmed regularly, keep the idle footprint small.
  mallopt(M_ARENA_MAX, 2);
  p2p::ConfigureRpcRuntime();
  Daemon daemon(options);
  if (auto started = daemon.Start(); !started) logger::FatalLine(started.error().message());

  util::WaitForStopSignal();

  logger::Info("SYS", "Lorvane daemon shutting down gracefully...");
  // The steps run on a thread of their own, so that a step that hangs (a scan of a large folder,
  // a peer that stopped answering) cannot hold the process past the deadline.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread stopper([&] {
    daemon.Shutdown();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(mu);
    finished = cv.wait_for(lock, options.shutdown_deadline, [&] { return done; });
  }
  if (!finished) {
    logger::Error("SYS", "Shutdown did not finish within %.1f s; exiting anyway",
                  std::chrono::duration<double>(options.shutdown_deadline).count());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  stopper.join();
  logger::Info("SYS", "Lorvane daemon stopped");
  // Nothing runs any more; the objects' destructors have nothing left to release that the
  // system would not.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace lorvane::app
