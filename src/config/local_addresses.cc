/*
 * Picks the usable IPv4 addresses out of a getifaddrs list. Two passes over the list settle the
 * interface names and their order, then one pass for each name gathers its addresses, so they come
 * out together even if the list interleaves them. The system call is kept apart from the
 * selection, which only reads the list and leaves freeing it to the caller.
 */
#include "config/local_addresses.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "logger/logger.h"

namespace lorvane::config {
namespace {

// The interface an entry belongs to: an IPv4 alias labelled "eth0:1" belongs to "eth0" when
// that interface is listed too.
std::string interfaceOf(const ifaddrs* entry, const std::vector<std::string>& names) {
  std::string_view name = entry->ifa_name != nullptr ? entry->ifa_name : "";
  if (auto colon = name.find(':'); colon != name.npos) {
    // "eth0:1" gives "eth0"; without a listed "eth0" the full label stands as an interface of its
    // own.
    std::string base(name.substr(0, colon));
    if (std::find(names.begin(), names.end(), base) != names.end()) return base;
  }
  return std::string(name);
}

// The IPv4 address of an entry, also from an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<in_addr> ipv4Of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
    in_addr v4;
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return v4;
  }
  return std::nullopt;
}

bool isLoopback(in_addr address) { return (ntohl(address.s_addr) >> 24) == 127; }

}  // namespace

std::vector<std::string> CollectLocalAddresses(const ifaddrs* list) {
  // Interfaces in the order in which they first appear; the packet entries that come first
  // list every interface, also those without an address.
  std::vector<std::string> names;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Aliases wait for the second pass, so a base name is known even when its alias comes first in
    // the list.
    if (entry->ifa_name == nullptr || std::strchr(entry->ifa_name, ':') != nullptr) continue;
    if (std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) {
      names.emplace_back(entry->ifa_name);
    }
  }
  // Adds what the first pass skipped and no base name covers: aliases without a listed base, and
  // entries with a null name, as "".
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    std::string name = interfaceOf(entry, names);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  logger::Print("NETWORK: Enumerating %d network interfaces...", static_cast<int>(names.size()));

  std::vector<std::string> result;
  for (const std::string& name : names) {
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (interfaceOf(entry, names) != name) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      std::optional<in_addr> address = ipv4Of(entry->ifa_addr);
      // The address test also catches a 127.x address on an interface that lacks the loopback
      // flag.
      if (!address || isLoopback(*address)) continue;
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &*address, text, sizeof text) == nullptr) continue;
      logger::Print("NETWORK: Found IPv4 on interface %s: %s", name, text);
      // Duplicates are kept: an address that two entries carry is returned twice.
      result.emplace_back(text);
    }
  }
  logger::Print("NETWORK: Total addresses collected: [%s]",
                fmt::format("{}", fmt::join(result, " ")));
  return result;
}

std::vector<std::string> GetLocalAddresses() {
  ifaddrs* raw = nullptr;
  // Callers cannot tell this failure from a machine without a matching address, as both give an
  // empty vector.
  if (::getifaddrs(&raw) != 0) {
    logger::Print("Error getting network interfaces: %s", std::strerror(errno));
    return {};
  }
  // The list is freed on return; the result holds its own strings. A null list is fine and selects
  // nothing.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  return CollectLocalAddresses(list.get());
}

}  // namespace lorvane::config
