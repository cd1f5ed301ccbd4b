#pragma once

#include <string_view>

namespace lorvane::discovery::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short FreePort();

// Sends one UDP datagram to 127.0.0.1:`port`.
void SendUdp(unsigned short port, std::string_view datagram);

}  // namespace lorvane::discovery::testing
