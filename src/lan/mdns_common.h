#pragma once

// Constants and name helpers shared by the mDNS announcement and browse.
// Internal to LAN discovery: included by its own sources only.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>

#include "lan/dns_message.h"
#include "lan/mdns.h"
#include "logger/logger.h"

namespace lorvane::lan {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Times to live of what we announce: the host's addresses and the SRV record change with the
// network and are kept short; the PTR and TXT records change rarely.
constexpr uint32_t kHostTtl = 120;
constexpr uint32_t kOtherTtl = 4500;
// A reply to a one-shot query from a port other than the mDNS port carries at most this TTL.
constexpr uint32_t kLegacyUnicastTtl = 10;
// Cached records are never kept longer than this, whatever TTL a sender claims.
constexpr uint32_t kMaxCacheTtl = 4500;
// A packet larger than this is not an mDNS packet.
constexpr size_t kMaxPacket = 9000;
// Peers handed to the sink but not yet taken; beyond this, updates of new instances are dropped
// (updates of a waiting instance replace it).
constexpr size_t kMaxPendingPeers = 256;
// The same instance with the same name and addresses is passed on at most once within this window:
// it is heard once per address family and once per query while the browse starts up. A change is
// passed on at once, and the periodic queries (at most a minute apart) still refresh every peer.
constexpr milliseconds kRepeatWindow{10000};
// Follow-up queries for an instance heard without its SRV or address records.
constexpr milliseconds kFollowUpInterval{1000};

constexpr std::array<uint8_t, 4> kGroup4 = {224, 0, 0, 251};
constexpr std::array<uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0,
                                             0,    0,    0, 0, 0, 0, 0, 0xfb};
constexpr char kServicesName[] = "_services._dns-sd._udp.local.";

inline std::string ServiceName() { return fmt::format("{}.{}", kMDNSServiceType, kMDNSDomain); }

inline std::string AddressText(const std::vector<uint8_t>& raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = raw.size() == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, raw.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

// The instance label of a name "<instance>._lorvane._tcp.local.", or nothing.
inline std::optional<std::string> InstanceLabel(std::string_view name) {
  auto labels = SplitName(name);
  if (!labels) return std::nullopt;
  auto type = SplitName(ServiceName());
  if (!type || labels->size() != type->size() + 1) return std::nullopt;
  for (size_t i = 0; i < type->size(); ++i) {
    if (!SameName((*labels)[i + 1], (*type)[i])) return std::nullopt;
  }
  return (*labels)[0];
}

inline bool SameData(const DnsRecord& a, const DnsRecord& b) {
  return a.type == b.type && SameName(a.name, b.name) && SameName(a.target, b.target) &&
         a.port == b.port && a.priority == b.priority && a.weight == b.weight && a.txt == b.txt &&
         a.rdata == b.rdata;
}

}  // namespace lorvane::lan
