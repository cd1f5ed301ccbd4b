#pragma once

#include <mutex>
#include <shared_mutex>

#include "config/config.h"

namespace lorvane::config {

// The lock that orders changes of a shared Config with the readers that want a consistent view.
// One lock serves every Config of the process (a test process may hold several nodes); it is
// only ever held for a copy or an in-memory assignment, never across I/O.
inline std::shared_mutex& ConfigMutex() {
  static std::shared_mutex mu;
  return mu;
}

// A consistent copy of `config`, taken under the shared side of ConfigMutex.
inline Config Snapshot(const Config& config) {
  std::shared_lock lock(ConfigMutex());
  return config;
}

// Runs `change` on `config` under the exclusive side of ConfigMutex; keep it to assignments.
template <typename Fn>
void Update(Config& config, Fn&& change) {
  std::unique_lock lock(ConfigMutex());
  change(config);
}

}  // namespace lorvane::config
