#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lorvane::peers {

// Dialling order of a peer's addresses: loopback, then private ranges, other IPv4, link-local,
// IPv6, and last whatever is not an IP address.
int AddressPriority(const std::string& address);
// Sorts by AddressPriority; lists of fewer than two addresses stay as they are.
void SortAddressesByPriority(std::vector<std::string>& addresses);
// A list as "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace lorvane::peers
