#pragma once

namespace lorvane::util {

// Prepares a program that stops on SIGINT or SIGTERM: blocks both in the calling thread, so
// every thread started later inherits the mask and only WaitForStopSignal receives them, and
// ignores SIGPIPE, so a peer that goes away mid-write cannot end the process. Call it first in
// main, before any thread exists.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; returns its number.
int WaitForStopSignal();

}  // namespace lorvane::util
