/*
 * Builds complete sync nodes inside one process and joins them over loopback TLS. Constructing a
 * node creates its identity, database, scanner and running server; ConnectTo then reads the peer's
 * id, key and port, so both nodes must exist before either connects. Engine calls pass through the
 * counting client, which logs them and can interrupt them, to the real network client. On the
 * receiving node the server's index handler raises a counter, and SyncWith waits on that counter
 * to know that the other side has finished too.
 */
#include "node_pair.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "crypto/certificate.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "indexing/ignore.h"
#include "sync/transfer.h"
#include "util/file_io.h"

namespace lorvane::sync::testing {
namespace fs = std::filesystem;
namespace {

// A constructor has no way to return a Status, so a failed setup step ends the process with a
// message on stderr.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "node_pair: %s\n", what.c_str());
  std::abort();
}

// Moves the value out of the result, so move-only values such as the database handle pass through.
// It does not return on an error.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

}  // namespace

void CountingClient::record(std::string call) {
  // The observer runs before the lock is taken, so it can use Calls() without a deadlock. At that
  // moment the list does not yet hold this call.
  if (observer) observer(call);
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CountingClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Resets the log and the counters; the injected failure limit, the extra entries and the observer
// stay as set.
void CountingClient::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  requested_blocks_ = 0;
  block_bytes_ = 0;
}

Result<RemoteIndex> CountingClient::ExchangeIndex(const core::FolderID& folder_id,
                                                  const SharedIndex& files, Timeout timeout) {
  record("exchange");
  auto got = inner_.ExchangeIndex(folder_id, files, timeout);
  // With no extra entries, or on an error, the peer's answer passes through untouched.
  if (!got || extra_remote_entries.empty()) return got;
  auto entries = got->entries();
  if (!entries) return entries.error();
  // Works on a copy of the received index. An extra entry replaces a received one with the same
  // path.
  Index with_extra = **entries;
  for (const auto& f : extra_remote_entries) with_extra.insert_or_assign(f.relative_path, f);
  return RemoteIndex(std::move(with_extra));
}

Result<std::vector<blocks::BlockSignature>> CountingClient::GetBlockList(
    const core::FolderID& folder_id, const std::string& relative_path,
    const std::string& version_hash, Timeout timeout) {
  record("blocklist " + relative_path);
  return inner_.GetBlockList(folder_id, relative_path, version_hash, timeout);
}

Status CountingClient::RequestBlocks(const core::FolderID& folder_id,
                                     const std::string& relative_path,
                                     const std::vector<int32_t>& block_indices,
                                     const std::function<Status(BlockData&)>& on_block,
                                     Timeout timeout) {
  const bool whole = block_indices.size() == 1 && block_indices[0] == -1;
  // A whole-file request is left out of the block counters, since its single -1 names no block.
  if (whole) {
    record("stream " + relative_path);
  } else {
    record("blocks " + relative_path + " " + std::to_string(block_indices.size()));
    requested_blocks_ += static_cast<int64_t>(block_indices.size());
  }
  // Counts the messages of this one call, so each call gets the full allowance again.
  int seen = 0;
  return inner_.RequestBlocks(
      folder_id, relative_path, block_indices,
      [&](BlockData& data) -> Status {
        // With a limit of 2 the first two messages pass and the third returns the error; with 0
        // the first already fails. The limit is read for each message, so a change takes effect in
        // the middle of a call. A refused message is neither counted nor shown to the observer.
        const int limit = fail_after_messages.load();
        if (limit >= 0 && seen >= limit) return Error::Unknown("injected interruption");
        ++seen;
        if (!whole) block_bytes_ += static_cast<int64_t>(data.data.size());
        if (observer) observer("piece " + relative_path);
        return on_block(data);
      },
      timeout);
}

std::unique_ptr<PushStream> CountingClient::PushBlocks(Timeout timeout) {
  record("push");
  return inner_.PushBlocks(timeout);
}

Result<CallResult> CountingClient::PushDelete(const core::FolderID& folder_id,
                                              const std::string& relative_path,
                                              core::Time deleted_at,
                                              const std::string& version_hash, Timeout timeout) {
  record("delete " + relative_path);
  return inner_.PushDelete(folder_id, relative_path, deleted_at, version_hash, timeout);
}

Result<CallResult> CountingClient::PushRename(const core::FolderID& folder_id,
                                              const std::string& source_path,
                                              const std::string& destination_path,
                                              core::Time modified, uint32_t file_mode,
                                              Timeout timeout) {
  record("rename " + source_path + " " + destination_path);
  return inner_.PushRename(folder_id, source_path, destination_path, modified, file_mode, timeout);
}

// Works from the bottom up: identity, certificate files, database, trackers, folder row, and the
// server last, because its handler can run as soon as it has started.
Node::Node(const fs::path& dir, const std::string& node_name, const core::FolderID& folder_id,
           NodeOptions options)
    : name(node_name), root_(dir / ("folder-" + node_name)), options_(options) {
  id = must(crypto::NewUUID(), "uuid");
  auto keypair = must(crypto::GenerateKeypair(), "keypair");
  auto cert = must(crypto::GenerateTLSCertificate(keypair, id), "certificate");
  public_key = keypair.PublicKeyString();
  tls_ = p2p::TlsIdentity{cert.cert_pem, cert.key_pem};
  fs::create_directories(root_);
  cfg.device_id = id;
  cfg.device_name = node_name;
  cfg.cert_path = (dir / (node_name + "-cert.pem")).string();
  cfg.key_path = (dir / (node_name + "-key.pem")).string();
  std::ofstream(cfg.cert_path) << cert.cert_pem;
  std::ofstream(cfg.key_path) << cert.key_pem;

  db = must(state::NewDB(dir / (node_name + "-state.db")), "database");
  StatsOptions stats_options;
  // The skew is read on each call, so a test can let cooldowns run out without sleeping: a skew of
  // 30 ends a 30-second one at once.
  stats_options.now = [this] {
    return std::chrono::system_clock::now() + std::chrono::seconds(clock_skew_seconds.load());
  };
  stats = std::make_unique<StatsTracker>(db.get(), stats_options);
  indexing::ScannerOptions scanner_options;
  scanner_options.orphan_cleanup_delay = std::chrono::hours(1);
  scanner = indexing::NewScanner(*db, scanner_options);
  semaphore = std::make_unique<Semaphore>(options.max_downloads);

  folder.id = folder_id;
  folder.label = "shared";
  folder.local_path = root_.string();
  auto added = db->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                        {folder.id, folder.label, folder.local_path});
  if (!added) die("folder row: " + added.error().message());

  // Port 0 lets the system pick a free port, so several nodes can run side by side. The number is
  // read back for ConnectTo to dial.
  listener_.emplace(must(util::TcpListener::Listen("0"), "listen"));
  port = listener_->port();
  p2p::ServerOptions server_options;
  server_options.claims = claims;
  server_ = p2p::NewServer(id, node_name, *db, *stats, cfg, server_options);
  // Until ConnectTo has run there is no engine, and with `passive` off none is wanted; the index
  // is then dropped. The counter rises in those cases too, so a waiting SyncWith is still
  // released. It rises after the engine call has returned, so whoever sees the new count knows
  // that call is over.
  server_->OnIndexReceived = [this](const core::PeerID&, const core::FolderID&, RemoteIndex files) {
    if (options_.passive && engine) (void)engine->ProcessRemoteIndex(std::move(files), folder);
    {
      std::lock_guard lock(passive_mu_);
      ++passive_done_;
    }
    passive_cv_.notify_all();
  };
  if (auto started = server_->Start(listener_->fd()); !started) {
    die("server: " + started.error().message());
  }
}

// The server goes first because its index handler calls into the engine.
Node::~Node() {
  StopServer();
  engine.reset();
}

void Node::StopServer() {
  if (server_) {
    server_->Stop();
    listener_->Close();
  }
}

// Writes the pairing and share rows into this node's database alone, so a pair that syncs both
// ways needs one call in each direction. An insert that fails returns before anything is dialed.
Status Node::ConnectTo(Node& peer) {
  auto paired = db->Exec(
      "INSERT INTO devices (peer_id, name, public_key, status, paired_at) "
      "VALUES (?, ?, ?, 'paired', 0)",
      {peer.id, peer.name, peer.public_key});
  if (!paired) return paired.error();
  auto shared = db->Exec(
      "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) "
      "VALUES (?, ?, 'sync', 0)",
      {folder.id, peer.id});
  if (!shared) return shared.error();
  auto dialed = p2p::Dial("127.0.0.1:" + std::to_string(peer.port), tls_, peer.id, nullptr,
                          std::chrono::seconds(10));
  if (!dialed) return dialed.error();
  net = std::move(dialed).value();
  // The counting client keeps a reference to `net`, and the engine below is built on the counting
  // client, so they are created in this order.
  client = std::make_unique<CountingClient>(*net);
  EngineOptions engine_options;
  engine_options.transfer.claims = claims;
  if (options_.peer_pulls) engine_options.peer_pulls = [] { return true; };
  engine_options.pull_grace = options_.pull_grace;
  if (options_.finishing_workers > 0) engine_options.finishing_workers = options_.finishing_workers;
  engine = std::make_unique<Engine>(*db, *client, *stats, peer.id, peer.name, *semaphore,
                                    std::move(engine_options));
  return OkStatus();
}

void Node::Rescan() { (void)scanner->ScanFolder(folder); }

void Node::SyncWith(Node& peer) {
  int64_t target;
  {
    std::lock_guard lock(peer.passive_mu_);
    // The target must be taken before the sync starts. With 3 runs done it is 4; if it were read
    // afterwards, a run that had already finished would make it 5, and the wait would look for a
    // run that nobody triggers.
    target = peer.passive_done_ + 1;
  }
  engine->StartSync(folder.id, folder);
  peer.WaitPassive(target);
}

// `count` is a total since the node was built, not a number of further runs. Returns false if the
// total is not reached within 60 seconds.
bool Node::WaitPassive(int64_t count) {
  std::unique_lock lock(passive_mu_);
  return passive_cv_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return passive_done_ >= count; });
}

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown, so a root that does not exist gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (indexing::isTempFile(it->path().filename().string())) continue;
    if (it->is_directory()) {
      // Listing directories lets a comparison notice an empty one that is missing on one side.
      out[rel + "/"] = "";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void WriteWithTime(const fs::path& path, std::string_view content, int64_t unix_time) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream before the time is set; data flushed later would give the
    // file the current time again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  (void)util::SetTimesAndMode(path, core::FromUnixSeconds(unix_time), 0);
}

}  // namespace lorvane::sync::testing
