#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "p2p/client.h"
#include "sync/engine.h"

namespace lorvane::peers {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Intervals, limits and seams of the peer layer; the defaults are the production values. The
// connection side reads the first group, the sync scheduler the second.
struct ManagerOptions {
  // Peers are always dialled on this port.
  std::string peer_port = "50051";
  // One deadline shared by all direct attempts of a race.
  milliseconds direct_timeout{std::chrono::seconds(5)};

  milliseconds keepalive_interval{std::chrono::seconds(30)};
  milliseconds incoming_cleanup_interval{std::chrono::seconds(10)};
  milliseconds incoming_expiry{std::chrono::seconds(20)};
  milliseconds address_cleanup_interval{std::chrono::seconds(60)};
  milliseconds address_expiry{std::chrono::seconds(300)};
  // Reconnection delays by the number of reconnections already scheduled; the last repeats.
  std::vector<milliseconds> reconnect_delays{std::chrono::seconds(1),  std::chrono::seconds(2),
                                             std::chrono::seconds(4),  std::chrono::seconds(8),
                                             std::chrono::seconds(16), std::chrono::seconds(30)};
  milliseconds unpair_timeout{std::chrono::seconds(5)};
  milliseconds notify_timeout{std::chrono::seconds(5)};
  p2p::DialOptions dial;

  milliseconds sync_poll_interval{std::chrono::seconds(5)};
  milliseconds shared_folders_timeout{std::chrono::seconds(10)};
  int max_poll_failures = 3;
  milliseconds stale_offer_age{std::chrono::seconds(60)};
  milliseconds drift_check_interval{std::chrono::seconds(60)};
  milliseconds folder_sync_cooldown{std::chrono::seconds(15)};
  milliseconds trigger_debounce{std::chrono::milliseconds(500)};
  sync::EngineOptions engine;
};

}  // namespace lorvane::peers
