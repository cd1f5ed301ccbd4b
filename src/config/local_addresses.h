#pragma once

#include <string>
#include <vector>

struct ifaddrs;

namespace lorvane::config {

// The IPv4 addresses of this machine's interfaces that are up and not loopback, as dotted
// quads, in the system's interface order; these are the addresses announced to the discovery
// server. Link-local and private addresses are kept. Prints each step on the diagnostic
// channel; an interface list that cannot be read gives an empty list.
std::vector<std::string> GetLocalAddresses();

// The selection of GetLocalAddresses over an interface list as getifaddrs returns it (one entry
// per interface and address), printing the same lines.
std::vector<std::string> CollectLocalAddresses(const ifaddrs* list);

}  // namespace lorvane::config
