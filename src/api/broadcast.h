#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/interfaces.h"
#include "api/records.h"
#include "config/config.h"
#include "core/types.h"
#include "sync/stats.h"

namespace lorvane::api {

// A 16-hex-character digest of what the dashboard shows of peers and folders: the three counts
// (one byte each), the peers sorted by id with their status, connection type, name and shared
// folders, then the folders in the given order with their labels and sorted sharing keys.
// Paths, counts of files, sizes, addresses and times are left out on purpose.
std::string computeStateHash(const std::vector<core::Peer>& peers,
                             const std::vector<core::Folder>& folders, int count);

// What the broadcast loop needs of the API server.
class Dashboard {
 public:
  virtual ~Dashboard() = default;
  // The folder list of the state document; nullopt when it could not be read.
  virtual std::optional<std::vector<core::Folder>> GetFoldersWithShares() = 0;
  virtual void BroadcastState(const AppState& state) = 0;
  virtual void BroadcastStats(const sync::StatsSnapshot& stats) = 0;
  // Whether a dashboard is connected. With none, the loop builds no document; the first tick
  // after one connects sends the state whatever its hash.
  virtual bool HasListeners() = 0;
};

// Pushes the node's state to the dashboards: every `state_interval` a "state" message when the
// state hash changed or more than `refresh_interval` passed since the last one; every
// `stats_interval` the rates are recomputed and a "stats" message goes out when the number of
// transfers in progress changed.
class BroadcastLoop {
 public:
  struct Options {
    std::chrono::milliseconds state_interval{5000};
    std::chrono::milliseconds stats_interval{1000};
    std::chrono::milliseconds refresh_interval{30000};
    // Monotonic clock for the refresh rule; tests pass a fake.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // Every reference must outlive the loop; `peers` may be null.
  BroadcastLoop(const config::Config& cfg, Dashboard& dashboard, PeerLister* peers,
                sync::StatsTracker& stats, Options options);
  BroadcastLoop(const config::Config& cfg, Dashboard& dashboard, PeerLister* peers,
                sync::StatsTracker& stats)
      : BroadcastLoop(cfg, dashboard, peers, stats, Options{}) {}
  ~BroadcastLoop();
  BroadcastLoop(const BroadcastLoop&) = delete;
  BroadcastLoop& operator=(const BroadcastLoop&) = delete;

  // Starts the loop's thread; the first ticks come one interval later.
  void Start();
  // Stops and joins the thread; stop it before the server it sends through.
  void Stop();

  // One round of each timer (the thread calls these; tests may call them directly).
  void OnStateTick();
  void OnStatsTick();

 private:
  std::chrono::steady_clock::time_point now() const;
  void run(std::stop_token stop);

  const config::Config& cfg_;
  Dashboard& dashboard_;
  PeerLister* const peers_;
  sync::StatsTracker& stats_;
  const Options options_;

  // Only the loop's thread (or a test driving the ticks) touches these.
  std::string last_hash_;
  std::optional<std::chrono::steady_clock::time_point> last_state_time_;
  static constexpr size_t kNoCount = static_cast<size_t>(-1);  // nothing sent to these listeners
  size_t last_transfer_count_ = 0;

  std::jthread thread_;
};

}  // namespace lorvane::api
