/*
 * Decides when connected dashboards need a fresh view of the node and sends it. One thread sleeps
 * until the nearer of two deadlines and runs the stats tick, the state tick or both. Each tick
 * compares what it gathers with what was last sent, a transfer count for stats and a digest for
 * state, and stays silent when nothing relevant has changed. When nobody is listening, both ticks
 * reset that memory so that the next listener is served at once.
 */
#include "api/broadcast.h"

#include <condition_variable>
#include <mutex>

#include "config/guard.h"
#include "util/sha256.h"

namespace lorvane::api {
namespace {

// Sorts by plain exchange: for each position, every later element that compares lower is
// swapped in. Its order for equal keys is part of the digest.
template <typename T, typename Key>
void ExchangeSort(std::vector<T>& items, Key key) {
  // The exchange is not stable. With keys b1, b2, a, where b1 and b2 are equal, the swap of a with
  // b1 gives a, b2, b1. Another sort could leave equal keys in a different order and so change the
  // digest.
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = i + 1; j < items.size(); ++j) {
      if (key(items[j]) < key(items[i])) std::swap(items[i], items[j]);
    }
  }
}

}  // namespace

std::string computeStateHash(const std::vector<core::Peer>& peers,
                             const std::vector<core::Folder>& folders, int count) {
  util::Sha256 h;
  // Each count is reduced to its low byte, so 300 peers are written as 44.
  const unsigned char counts[3] = {static_cast<unsigned char>(peers.size() & 0xff),
                                   static_cast<unsigned char>(folders.size() & 0xff),
                                   static_cast<unsigned char>(count & 0xff)};
  h.Update(std::string_view(reinterpret_cast<const char*>(counts), 3));

  // Sorting works on a copy because the caller's list is const and keeps its own order.
  std::vector<core::Peer> sorted = peers;
  ExchangeSort(sorted, [](const core::Peer& p) -> const std::string& { return p.id; });
  for (const core::Peer& p : sorted) {
    h.Update(p.id + "|" + std::string(core::ToString(p.status)) + "|" +
             std::string(core::ToString(p.connection_type)) + "|" + p.name);
    for (const core::SharedFolderInfo& f : p.shared_folders) h.Update(f.folder_id + f.label);
  }
  for (const core::Folder& f : folders) {
    h.Update(f.id + f.label);
    // Only the peer ids enter the digest; the value stored beside each id does not.
    std::vector<std::string> keys;
    for (const auto& [peer, shared] : f.shared_with) keys.push_back(peer);
    ExchangeSort(keys, [](const std::string& k) -> const std::string& { return k; });
    for (const std::string& k : keys) h.Update(k);
  }
  return h.FinalHex().substr(0, 16);
}

BroadcastLoop::BroadcastLoop(const config::Config& cfg, Dashboard& dashboard, PeerLister* peers,
                             sync::StatsTracker& stats, Options options)
    : cfg_(cfg),
      dashboard_(dashboard),
      peers_(peers),
      stats_(stats),
      options_(std::move(options)) {}

BroadcastLoop::~BroadcastLoop() { Stop(); }

std::chrono::steady_clock::time_point BroadcastLoop::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void BroadcastLoop::Start() {
  // A second call while the thread exists does nothing. After Stop the thread is no longer
  // joinable, so the loop can be started again.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void BroadcastLoop::Stop() {
  if (!thread_.joinable()) return;
  // The stop request also wakes the wait in run, so the join does not have to sit out the rest of
  // an interval. The loop's own thread must not call this, since it cannot join itself.
  thread_.request_stop();
  thread_.join();
}

void BroadcastLoop::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // The mutex protects no data; the condition variable needs one to wait on. As the predicate is
  // always false, the wait ends only at the deadline or on a stop request.
  std::mutex mu;
  std::condition_variable_any cv;
  Clock::time_point next_state = Clock::now() + options_.state_interval;
  Clock::time_point next_stats = Clock::now() + options_.stats_interval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, std::min(next_state, next_stats), [] { return false; });
    }
    if (stop.stop_requested()) return;
    Clock::time_point t = Clock::now();
    // Stats go first, so a state message from the same round carries rates that were just
    // recomputed. A late wake-up runs one tick and skips the missed ones: with a 1000 ms interval
    // and a deadline at 3000, waking at 5200 ticks once and sets the next deadline to 6000. The
    // intervals must be positive or the catch-up would never end.
    if (t >= next_stats) {
      OnStatsTick();
      while (next_stats <= t) next_stats += options_.stats_interval;
    }
    if (t >= next_state) {
      OnStateTick();
      while (next_state <= t) next_state += options_.state_interval;
    }
  }
}

void BroadcastLoop::OnStatsTick() {
  // Rates are recomputed even with no listener, so the tracker keeps its regular rhythm.
  stats_.CalculateRates();
  if (!dashboard_.HasListeners()) {
    // No real size equals this marker, so the first tick with a listener sends stats even when
    // there are zero transfers.
    last_transfer_count_ = kNoCount;
    return;
  }
  sync::StatsSnapshot snapshot = stats_.GetStats();
  if (snapshot.active_transfers.size() != last_transfer_count_) {
    dashboard_.BroadcastStats(snapshot);
    last_transfer_count_ = snapshot.active_transfers.size();
  }
}

void BroadcastLoop::OnStateTick() {
  if (!dashboard_.HasListeners()) {
    last_hash_.clear();
    return;
  }
  AppState state;
  {
    config::Config cfg = config::Snapshot(cfg_);
    state.device_id = cfg.device_id;
    state.device_name = cfg.device_name;
  }
  // Without a peer lister the field stays nullopt, which is distinct from an empty list in the
  // document, though both hash alike below.
  state.peers = peers_ != nullptr ? std::optional(peers_->GetPeers()) : std::nullopt;
  state.folders = dashboard_.GetFoldersWithShares();
  state.stats = stats_.GetStats();
  // Pending offers are not part of this loop's document (sent as null).

  std::string hash = computeStateHash(state.peers.value_or(std::vector<core::Peer>{}),
                                      state.folders.value_or(std::vector<core::Folder>{}),
                                      static_cast<int>(state.stats->active_transfers.size()));
  auto t = now();
  // Equality is not enough for a refresh: at exactly 30 s with the default interval nothing is due
  // yet. Fields left out of the digest therefore reach the dashboard by this timer or along with
  // another change.
  bool due = last_hash_.empty() || hash != last_hash_ || !last_state_time_ ||
             t - *last_state_time_ > options_.refresh_interval;
  if (!due) return;
  last_hash_ = hash;
  last_state_time_ = t;
  dashboard_.BroadcastState(state);
}

}  // namespace lorvane::api
