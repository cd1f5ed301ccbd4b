#pragma once

namespace lorvane::p2p {

// Process-wide settings of the RPC library. Called once by a program, before it creates any
// channel or server.
void ConfigureRpcRuntime();

}  // namespace lorvane::p2p
