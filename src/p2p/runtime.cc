#include "p2p/runtime.h"

#include <absl/synchronization/mutex.h>

namespace lorvane::p2p {

void ConfigureRpcRuntime() {
  // The system's Abseil is built with its debug checks compiled in, so by default every mutex
  // the RPC library takes or releases also updates a process-wide lock-order graph under one
  // global lock: a cost on every call and every timer tick, and a point where all threads meet.
  // Release builds of Abseil leave the check out; so does the daemon.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace lorvane::p2p
