/*
 * Turns SIGINT and SIGTERM into a return value from sigwait, so shutdown runs as ordinary code and
 * not inside a signal handler.
 */
#include "util/signals.h"

#include <signal.h>

namespace lorvane::util {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForStopSignal() {
  const sigset_t signals = StopSignals();
  int received = 0;
  // A failed sigwait leaves no valid number, so wait again.
  while (sigwait(&signals, &received) != 0) {
  }
  return received;
}

}  // namespace lorvane::util
