#include "network/mdns.h"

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

#include "logger/logger.h"

namespace lorvane::network {
namespace {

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

std::string ServiceName() { return fmt::format("{}.{}", kMDNSServiceType, kMDNSDomain); }

std::string AddressText(const std::vector<uint8_t>& raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = raw.size() == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, raw.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

// The instance label of a name "<instance>._lorvane._tcp.local.", or nothing.
std::optional<std::string> InstanceLabel(std::string_view name) {
  auto labels = SplitName(name);
  if (!labels) return std::nullopt;
  auto type = SplitName(ServiceName());
  if (!type || labels->size() != type->size() + 1) return std::nullopt;
  for (size_t i = 0; i < type->size(); ++i) {
    if (!SameName((*labels)[i + 1], (*type)[i])) return std::nullopt;
  }
  return (*labels)[0];
}

bool SameData(const DnsRecord& a, const DnsRecord& b) {
  return a.type == b.type && SameName(a.name, b.name) && SameName(a.target, b.target) &&
         a.port == b.port && a.priority == b.priority && a.weight == b.weight && a.txt == b.txt &&
         a.rdata == b.rdata;
}

// ---------------------------------------------------------------------------------------------
// Interfaces and sockets.

struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  bool joined4 = false;
  bool joined6 = false;

  bool SameAddresses(const NetInterface& o) const { return v4 == o.v4 && v6 == o.v6; }
};

// Every interface that is up and can multicast, with its addresses, by index.
std::map<int, NetInterface> ListMulticastInterfaces() {
  std::map<int, NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // An IPv4 address with a label ("eth0:1") belongs to the interface before the colon.
    std::string name = ifa->ifa_name;
    name = name.substr(0, name.find(':'));
    const int index = static_cast<int>(::if_nametoindex(name.c_str()));
    if (index == 0) continue;
    NetInterface& itf = out[index];
    itf.index = index;
    itf.name = name;
    if (family == AF_INET) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      if (std::find(itf.v4.begin(), itf.v4.end(), a) == itf.v4.end()) itf.v4.push_back(a);
    } else {
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      if (std::find(itf.v6.begin(), itf.v6.end(), a) == itf.v6.end()) itf.v6.push_back(a);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Wakes a poll() from another thread.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof(one));
  }
  void Drain() {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof(v));
  }

 private:
  int fd_;
};

struct Datagram {
  std::vector<uint8_t> bytes;
  int ifindex = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  uint16_t from_port = 0;
};

// One UDP socket of one address family on the mDNS port, shared with other responders on the
// host.
class McastSocket {
 public:
  static Result<std::unique_ptr<McastSocket>> Open(int family, uint16_t port) {
    const char* what = family == AF_INET ? "udp4 0.0.0.0" : "udp6 [::]";
    auto fail = [&](std::string_view op, int err) {
      return Error(err == EADDRINUSE ? ErrorCode::kAlreadyExists : ErrorCode::kIo,
                   fmt::format("listen {}:{}: {}: {}", what, port, op, std::strerror(err)));
    };
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    auto sock = std::unique_ptr<McastSocket>(new McastSocket(fd, family, port));
    const int on = 1, ttl = 255;
    auto set = [&](int level, int opt, const void* v, socklen_t len) {
      return ::setsockopt(fd, level, opt, v, len) == 0;
    };
    if (!set(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) ||
        !set(SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on))) {
      return fail("setsockopt", errno);
    }
    if (family == AF_INET) {
      const unsigned char mttl = 255, loop = 1;
      if (!set(IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) ||
          !set(IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof(mttl)) ||
          !set(IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) ||
          !set(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl))) {
        return fail("setsockopt", errno);
      }
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return fail("bind", errno);
      }
    } else {
      if (!set(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) ||
          !set(IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on)) ||
          !set(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl)) ||
          !set(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on)) ||
          !set(IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl))) {
        return fail("setsockopt", errno);
      }
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_any;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return fail("bind", errno);
      }
    }
    return sock;
  }

  ~McastSocket() { ::close(fd_); }
  McastSocket(const McastSocket&) = delete;
  McastSocket& operator=(const McastSocket&) = delete;

  int fd() const { return fd_; }
  int family() const { return family_; }

  // Joins the mDNS group on one interface; joining twice counts as success.
  bool Join(int ifindex) { return membership(ifindex, true) || errno == EADDRINUSE; }
  void Leave(int ifindex) { membership(ifindex, false); }

  // Sends to the mDNS group out of one interface; there need not be any multicast route.
  void SendMulticast(int ifindex, std::span<const uint8_t> bytes) {
    if (family_ == AF_INET) {
      ip_mreqn mreq{};
      mreq.imr_ifindex = ifindex;
      if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) != 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      std::memcpy(&to.sin_addr, kGroup4.data(), 4);
      ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
    } else {
      const int idx = ifindex;
      if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx)) != 0) return;
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port_);
      to.sin6_scope_id = static_cast<uint32_t>(ifindex);
      std::memcpy(&to.sin6_addr, kGroup6.data(), 16);
      ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
    }
  }

  void SendTo(const Datagram& to, std::span<const uint8_t> bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to.from), to.from_len);
  }

  // Reads one waiting datagram into `out`; false when none is waiting. Truncated datagrams are
  // dropped.
  bool Receive(Datagram& out) {
    for (;;) {
      out.bytes.resize(kMaxPacket + 1);
      iovec iov{out.bytes.data(), out.bytes.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &out.from;
      msg.msg_namelen = sizeof(out.from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // EAGAIN, or an error that the next poll reports again
      }
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) > kMaxPacket) {
        continue;
      }
      out.bytes.resize(static_cast<size_t>(n));
      out.from_len = msg.msg_namelen;
      out.ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof(info));
          out.ifindex = info.ipi_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof(info));
          out.ifindex = static_cast<int>(info.ipi6_ifindex);
        }
      }
      if (out.from.ss_family == AF_INET) {
        out.from_port = ntohs(reinterpret_cast<const sockaddr_in*>(&out.from)->sin_port);
      } else {
        out.from_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&out.from)->sin6_port);
      }
      return true;
    }
  }

 private:
  McastSocket(int fd, int family, uint16_t port) : fd_(fd), family_(family), port_(port) {}

  bool membership(int ifindex, bool join) {
    if (family_ == AF_INET) {
      ip_mreqn mreq{};
      std::memcpy(&mreq.imr_multiaddr, kGroup4.data(), 4);
      mreq.imr_ifindex = ifindex;
      return ::setsockopt(fd_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq,
                          sizeof(mreq)) == 0;
    }
    ipv6_mreq mreq{};
    std::memcpy(&mreq.ipv6mr_multiaddr, kGroup6.data(), 16);
    mreq.ipv6mr_interface = static_cast<unsigned>(ifindex);
    return ::setsockopt(fd_, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq,
                        sizeof(mreq)) == 0;
  }

  const int fd_;
  const int family_;
  const uint16_t port_;
};

// The IPv4 socket (required) and the IPv6 socket (when the host has IPv6), with the interfaces
// whose group they have joined. Used by one thread after Open.
class Transport {
 public:
  static Result<std::unique_ptr<Transport>> Open(uint16_t port) {
    auto v4 = McastSocket::Open(AF_INET, port);
    if (!v4) return v4.error();
    auto t = std::unique_ptr<Transport>(new Transport());
    t->v4_ = std::move(*v4);
    // IPv6 is a bonus: without it the node is still found over IPv4.
    if (auto v6 = McastSocket::Open(AF_INET6, port)) t->v6_ = std::move(*v6);
    return t;
  }

  // Lists the interfaces again, joins the group on new ones and leaves vanished ones. Returns the
  // indexes of interfaces that joined or whose addresses changed.
  std::vector<int> Rescan() {
    std::map<int, NetInterface> now = ListMulticastInterfaces();
    std::vector<int> changed;
    for (auto it = interfaces_.begin(); it != interfaces_.end();) {
      if (now.count(it->first) == 0 || now[it->first].name != it->second.name) {
        if (it->second.joined4) v4_->Leave(it->first);
        if (it->second.joined6 && v6_) v6_->Leave(it->first);
        it = interfaces_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [index, fresh] : now) {
      auto old = interfaces_.find(index);
      bool is_changed = old == interfaces_.end() || !old->second.SameAddresses(fresh);
      if (old != interfaces_.end()) {
        fresh.joined4 = old->second.joined4;
        fresh.joined6 = old->second.joined6;
      }
      // A family is used on an interface once it has an address there to send from.
      if (!fresh.joined4 && !fresh.v4.empty() && v4_->Join(index)) {
        fresh.joined4 = true;
        is_changed = true;
      }
      if (!fresh.joined6 && !fresh.v6.empty() && v6_ && v6_->Join(index)) {
        fresh.joined6 = true;
        is_changed = true;
      }
      if (!fresh.joined4 && !fresh.joined6) {
        if (old != interfaces_.end()) interfaces_.erase(old);
        continue;  // retried at the next scan
      }
      interfaces_[index] = fresh;
      if (is_changed) changed.push_back(index);
    }
    return changed;
  }

  const NetInterface* Find(int index) const {
    auto it = interfaces_.find(index);
    return it == interfaces_.end() ? nullptr : &it->second;
  }
  const std::map<int, NetInterface>& interfaces() const { return interfaces_; }

  void SendMulticast(const NetInterface& itf, std::span<const uint8_t> bytes) {
    if (itf.joined4) v4_->SendMulticast(itf.index, bytes);
    if (itf.joined6 && v6_) v6_->SendMulticast(itf.index, bytes);
  }

  std::vector<McastSocket*> sockets() {
    std::vector<McastSocket*> out{v4_.get()};
    if (v6_) out.push_back(v6_.get());
    return out;
  }

 private:
  Transport() = default;
  std::unique_ptr<McastSocket> v4_;
  std::unique_ptr<McastSocket> v6_;
  std::map<int, NetInterface> interfaces_;
};

// Polls the transport's sockets until `stop` fires: each datagram goes to `on_packet` with the
// socket it came on; `on_tick` runs at the start, after packets and when the time it last returned
// has come, and returns the next such time.
void RunLoop(std::stop_token stop, Transport& transport, Waker& waker,
             const std::function<void(McastSocket&, Datagram&)>& on_packet,
             const std::function<Clock::time_point(Clock::time_point)>& on_tick) {
  std::vector<McastSocket*> sockets = transport.sockets();
  std::vector<pollfd> fds;
  for (McastSocket* s : sockets) fds.push_back({s->fd(), POLLIN, 0});
  fds.push_back({waker.fd(), POLLIN, 0});
  Datagram dg;
  Clock::time_point next = on_tick(Clock::now());
  while (!stop.stop_requested()) {
    const auto wait = std::chrono::ceil<milliseconds>(next - Clock::now());
    // Every deadline moves on this thread, so the wait lasts until the next one.
    const int timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60000));
    for (pollfd& p : fds) p.revents = 0;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (stop.stop_requested()) return;
    if (n > 0) {
      if (fds.back().revents != 0) waker.Drain();
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Bounded, so a flood on one socket cannot starve the timers.
        for (int k = 0; k < 64 && sockets[i]->Receive(dg); ++k) on_packet(*sockets[i], dg);
      }
    }
    // Also after packets: handling one may have moved a deadline forward.
    if (n > 0 || Clock::now() >= next) next = on_tick(Clock::now());
  }
}

// Runs `body`, printing an exception that escapes it, so one failure never ends the process.
template <typename F>
void Guarded(std::string_view what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logger::Print("mDNS: %s stopped: %s", std::string(what), e.what());
  } catch (...) {
    logger::Print("mDNS: %s stopped: unknown exception", std::string(what));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Found instances and the peer built from one.

core::Peer PeerFromInstance(const ServiceInstance& instance, core::Time found_at) {
  core::Peer peer;
  peer.id = instance.instance;
  for (const std::string& s : instance.txt) {
    if (s.starts_with("name=")) peer.name = s.substr(5);
  }
  if (peer.name.empty()) peer.name = instance.instance;
  for (const std::string& a : instance.ipv4) peer.addresses.push_back(a);
  for (const std::string& a : instance.ipv6) peer.addresses.push_back("[" + a + "]");
  peer.status = core::PeerStatus::kOnline;
  peer.last_seen = found_at;
  return peer;
}

std::string FormatAddressList(const std::vector<std::string>& addresses) {
  return fmt::format("[{}]", fmt::join(addresses, " "));
}

InstanceCache::Update InstanceCache::Add(const DnsMessage& response, int ifindex,
                                         Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });

  const std::string service = ServiceName();
  std::vector<std::string> mentioned;
  auto mention = [&](const std::string& name) {
    for (const std::string& m : mentioned) {
      if (SameName(m, name)) return;
    }
    mentioned.push_back(name);
  };

  std::vector<const DnsRecord*> records;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const DnsRecord& r : *section) {
      if (r.dns_class == kClassIN) records.push_back(&r);
    }
  }
  // Service records first, so that addresses in the same packet find the host they belong to.
  for (const DnsRecord* r : records) {
    const bool ours =
        (r->type == kTypePTR && SameName(r->name, service) && InstanceLabel(r->target)) ||
        ((r->type == kTypeSRV || r->type == kTypeTXT) && InstanceLabel(r->name));
    if (!ours) continue;
    put(*r, ifindex, now);
    if (r->ttl > 0) mention(r->type == kTypePTR ? r->target : r->name);
  }
  for (const DnsRecord* r : records) {
    if ((r->type != kTypeA && r->type != kTypeAAAA) || !isServiceHost(r->name)) continue;
    put(*r, ifindex, now);
    if (r->ttl == 0) continue;
    for (const Entry& e : entries_) {
      if (e.record.type == kTypeSRV && SameName(e.record.target, r->name)) mention(e.record.name);
    }
  }

  Update update;
  for (const std::string& name : mentioned) {
    if (auto inst = resolve(name)) {
      update.resolved.push_back(std::move(*inst));
    } else {
      update.unresolved.push_back(name);
    }
  }
  return update;
}

void InstanceCache::put(const DnsRecord& record, int ifindex, Clock::time_point now) {
  auto same = [&](const Entry& e) { return e.ifindex == ifindex && SameData(e.record, record); };
  if (record.ttl == 0) {
    std::erase_if(entries_, same);
    return;
  }
  if (record.cache_flush) {
    std::erase_if(entries_, [&](const Entry& e) {
      return e.ifindex == ifindex && e.record.type == record.type &&
             SameName(e.record.name, record.name) && e.received < now - seconds(1);
    });
  }
  const auto expires = now + seconds(std::min(record.ttl, kMaxCacheTtl));
  if (auto it = std::find_if(entries_.begin(), entries_.end(), same); it != entries_.end()) {
    it->received = now;
    it->expires = expires;
    it->record.ttl = record.ttl;
    return;
  }
  if (entries_.size() >= kMaxRecords) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.expires < b.expires; }));
  }
  entries_.push_back({record, ifindex, now, expires});
}

bool InstanceCache::isServiceHost(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.record.type == kTypeSRV && SameName(e.record.target, name);
  });
}

std::optional<ServiceInstance> InstanceCache::resolve(std::string_view instance_name) const {
  const Entry* srv = nullptr;
  const Entry* txt = nullptr;
  for (const Entry& e : entries_) {
    if (!SameName(e.record.name, instance_name)) continue;
    if (e.record.type == kTypeSRV && (srv == nullptr || e.received >= srv->received)) srv = &e;
    if (e.record.type == kTypeTXT && (txt == nullptr || e.received >= txt->received)) txt = &e;
  }
  if (srv == nullptr) return std::nullopt;
  auto label = InstanceLabel(instance_name);
  if (!label) return std::nullopt;

  ServiceInstance inst;
  inst.instance = *label;
  inst.host = srv->record.target;
  inst.port = srv->record.port;
  if (txt != nullptr) inst.txt = txt->record.txt;
  for (const Entry& e : entries_) {
    if ((e.record.type != kTypeA && e.record.type != kTypeAAAA) ||
        !SameName(e.record.name, inst.host)) {
      continue;
    }
    std::string text = AddressText(e.record.rdata);
    auto& list = e.record.type == kTypeA ? inst.ipv4 : inst.ipv6;
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) {
      list.push_back(std::move(text));
    }
  }
  if (inst.ipv4.empty() && inst.ipv6.empty()) return std::nullopt;
  return inst;
}

// ---------------------------------------------------------------------------------------------
// The announcement: answers queries for our service on every joined interface, announces on
// interfaces that come up, and says goodbye when it ends.

// What this node announces, and the records that say it on one interface.
struct Announced {
  std::string service = ServiceName();
  std::string instance;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> txt;

  static Announced For(const core::PeerID& peer_id, const std::string& name, uint16_t port) {
    Announced a;
    a.instance = EscapeLabel(peer_id) + "." + a.service;
    // The host name is the device id too: unique on the link, unlike the machine's own name
    // (nodes in containers often share one), and never one another responder answers for.
    a.host = EscapeLabel(peer_id) + "." + kMDNSDomain;
    a.port = port;
    // A TXT string holds at most 255 bytes; a longer device name is cut.
    a.txt = {("name=" + name).substr(0, 255), ("id=" + peer_id).substr(0, 255)};
    return a;
  }

  // PTR, SRV, TXT, then the interface's addresses; `ttl_scale` 0 makes the goodbye.
  std::vector<DnsRecord> Records(const NetInterface& itf, uint32_t ttl_scale) const {
    std::vector<DnsRecord> out;
    out.push_back(MakePtrRecord(service, instance, kOtherTtl * ttl_scale));
    out.push_back(MakeSrvRecord(instance, host, port, kHostTtl * ttl_scale));
    out.push_back(MakeTxtRecord(instance, txt, kOtherTtl * ttl_scale));
    for (const auto& a : itf.v4) out.push_back(MakeAddressRecord(host, a, kHostTtl * ttl_scale));
    for (const auto& a : itf.v6) out.push_back(MakeAddressRecord(host, a, kHostTtl * ttl_scale));
    // Every record but the shared PTR belongs to this node alone.
    for (size_t i = 1; i < out.size(); ++i) out[i].cache_flush = true;
    return out;
  }

  DnsMessage Announcement(const NetInterface& itf, uint32_t ttl_scale) const {
    DnsMessage m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers = Records(itf, ttl_scale);
    return m;
  }

  // Checks that the names and strings fit the wire format before anything is sent.
  Status Validate(const core::PeerID& peer_id) const {
    if (auto bytes = EncodeMessage(Announcement(NetInterface{}, 1)); !bytes) {
      return bytes.error().Wrap(fmt::format("invalid service instance '{}'", peer_id));
    }
    return OkStatus();
  }
};

class Responder {
 public:
  Responder(Announced self, const MDNSOptions& options, std::unique_ptr<Transport> transport)
      : self_(std::move(self)), options_(options), transport_(std::move(transport)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::stop_callback wake(stop, [this] { waker_.Wake(); });
      Guarded("announcement", [&] { run(stop); });
    });
  }

  // Ends the thread, then withdraws every record on every joined interface.
  ~Responder() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    for (const auto& [index, itf] : transport_->interfaces()) {
      if (auto bytes = EncodeMessage(self_.Announcement(itf, 0))) {
        transport_->SendMulticast(itf, *bytes);
      }
    }
  }

 private:
  void run(std::stop_token stop) {
    RunLoop(
        stop, *transport_, waker_, [this](McastSocket& sock, Datagram& dg) { onPacket(sock, dg); },
        [this](Clock::time_point now) { return tick(now); });
  }

  Clock::time_point tick(Clock::time_point now) {
    if (now >= next_rescan_) {
      for (int index : transport_->Rescan()) {
        pending_announcements_[index] = {options_.announce_count, now};
      }
      next_rescan_ = now + options_.rescan_interval;
    }
    Clock::time_point next = next_rescan_;
    for (auto it = pending_announcements_.begin(); it != pending_announcements_.end();) {
      auto& [remaining, due] = it->second;
      const NetInterface* itf = transport_->Find(it->first);
      if (itf != nullptr && remaining > 0 && due <= now) {
        if (auto bytes = EncodeMessage(self_.Announcement(*itf, 1))) {
          transport_->SendMulticast(*itf, *bytes);
        }
        --remaining;
        due = now + options_.announce_interval;
      }
      if (itf == nullptr || remaining <= 0) {
        it = pending_announcements_.erase(it);
        continue;
      }
      next = std::min(next, due);
      ++it;
    }
    return next;
  }

  void onPacket(McastSocket& sock, Datagram& dg) {
    auto query = ParseMessage(dg.bytes);
    if (!query || query->IsResponse() || (query->flags & kOpcodeMask) != 0) return;
    const NetInterface* itf = transport_->Find(dg.ifindex);
    if (itf == nullptr) {
      // A query from an interface we have not joined yet: look at the interfaces again soon.
      next_rescan_ = std::min(next_rescan_, Clock::now() + milliseconds(200));
      return;
    }
    const std::vector<DnsRecord> all = self_.Records(*itf, 1);
    std::vector<DnsRecord> answers, additionals;
    auto add = [](std::vector<DnsRecord>& to, const DnsRecord& r) {
      for (const DnsRecord& have : to) {
        if (SameData(have, r)) return;
      }
      to.push_back(r);
    };
    auto wants = [](const DnsQuestion& q, uint16_t type) {
      return q.type == type || q.type == kTypeANY;
    };
    for (const DnsQuestion& q : query->questions) {
      if (q.dns_class != kClassIN && q.dns_class != kClassANY) continue;
      if (SameName(q.name, self_.service) && wants(q, kTypePTR)) {
        add(answers, all[0]);
        for (size_t i = 1; i < all.size(); ++i) add(additionals, all[i]);
      } else if (SameName(q.name, kServicesName) && wants(q, kTypePTR)) {
        add(answers, MakePtrRecord(kServicesName, self_.service, kOtherTtl));
      } else if (SameName(q.name, self_.instance) && (wants(q, kTypeSRV) || wants(q, kTypeTXT))) {
        if (wants(q, kTypeSRV)) add(answers, all[1]);
        if (wants(q, kTypeTXT)) add(answers, all[2]);
        for (size_t i = 3; i < all.size(); ++i) add(additionals, all[i]);
      } else if (SameName(q.name, self_.host)) {
        for (size_t i = 3; i < all.size(); ++i) {
          if (wants(q, all[i].type)) add(answers, all[i]);
        }
      }
    }
    // Known answers: the asker already holds these with at least half their lifetime left.
    auto known = [&](const DnsRecord& r) {
      return std::any_of(query->answers.begin(), query->answers.end(),
                         [&](const DnsRecord& k) { return SameData(k, r) && k.ttl >= r.ttl / 2; });
    };
    std::erase_if(answers, known);
    std::erase_if(additionals, [&](const DnsRecord& r) {
      return std::any_of(answers.begin(), answers.end(),
                         [&](const DnsRecord& a) { return SameData(a, r); });
    });
    if (answers.empty()) return;

    DnsMessage reply;
    reply.flags = kFlagResponse | kFlagAuthoritative;
    reply.answers = std::move(answers);
    reply.additionals = std::move(additionals);
    if (dg.from_port != options_.mdns_port) {
      // A one-shot asker on another port gets a direct reply it can match to its question.
      reply.id = query->id;
      reply.questions = query->questions;
      for (auto* section : {&reply.answers, &reply.additionals}) {
        for (DnsRecord& r : *section) {
          r.ttl = std::min(r.ttl, kLegacyUnicastTtl);
          r.cache_flush = false;
        }
      }
      if (auto bytes = EncodeMessage(reply)) sock.SendTo(dg, *bytes);
      return;
    }
    if (auto bytes = EncodeMessage(reply)) transport_->SendMulticast(*itf, *bytes);
  }

  const Announced self_;
  const MDNSOptions options_;
  std::unique_ptr<Transport> transport_;
  Waker waker_;
  // Used by the thread only (and by the destructor after it ended).
  Clock::time_point next_rescan_{};
  std::map<int, std::pair<int, Clock::time_point>> pending_announcements_;  // remaining, due
  std::jthread thread_;  // last: it stops before the fields it uses go
};

// ---------------------------------------------------------------------------------------------
// The browse: queries for the service, reads every response, and hands each found instance to
// the sink on a thread of its own, so a slow consumer never stalls the network thread.

class Browser {
 public:
  Browser(core::PeerID self, const MDNSOptions& options, std::unique_ptr<Transport> transport,
          MDNSService::PeerSink sink)
      : self_(std::move(self)),
        options_(options),
        transport_(std::move(transport)),
        sink_(std::move(sink)) {
    delivery_ = std::jthread(
        [this](std::stop_token stop) { Guarded("browse delivery", [&] { deliver(stop); }); });
    network_ = std::jthread([this](std::stop_token stop) {
      std::stop_callback wake(stop, [this] { waker_.Wake(); });
      Guarded("browse", [&] { run(stop); });
    });
  }

  ~Browser() {
    network_.request_stop();
    delivery_.request_stop();
    if (network_.joinable()) network_.join();
    if (delivery_.joinable()) delivery_.join();
  }

 private:
  void run(std::stop_token stop) {
    RunLoop(
        stop, *transport_, waker_, [this](McastSocket&, Datagram& dg) { onPacket(dg); },
        [this](Clock::time_point now) { return tick(now); });
  }

  void restartQueries(Clock::time_point now) {
    next_query_ = now;
    query_interval_ = options_.first_query_interval;
    startup_until_ = now + options_.startup_period;
  }

  Clock::time_point tick(Clock::time_point now) {
    if (now >= next_rescan_) {
      // A network that came up gets the quick start too: a node may start before its link.
      if (!transport_->Rescan().empty()) restartQueries(now);
      next_rescan_ = now + options_.rescan_interval;
    }
    if (now >= next_query_) {
      DnsMessage query;
      query.questions.push_back({ServiceName(), kTypePTR, kClassIN, false});
      if (auto bytes = EncodeMessage(query)) {
        for (const auto& [index, itf] : transport_->interfaces()) {
          transport_->SendMulticast(itf, *bytes);
        }
      }
      next_query_ = now + query_interval_;
      const auto cap =
          now < startup_until_ ? options_.startup_query_interval : options_.max_query_interval;
      query_interval_ = std::min(query_interval_ * 2, std::max(cap, options_.first_query_interval));
    }
    return std::min(next_rescan_, next_query_);
  }

  void onPacket(const Datagram& dg) {
    // Multicast responses come from the mDNS port; anything else is not for a browser.
    if (dg.from_port != options_.mdns_port) return;
    auto response = ParseMessage(dg.bytes);
    if (!response || !response->IsResponse() || (response->flags & kOpcodeMask) != 0) return;
    const auto now = Clock::now();
    InstanceCache::Update update = cache_.Add(*response, dg.ifindex, now);

    for (const ServiceInstance& inst : update.resolved) {
      if (inst.instance == self_) continue;  // a node never reports itself
      offer(PeerFromInstance(inst, std::chrono::system_clock::now()), now);
    }
    for (const std::string& name : update.unresolved) {
      if (InstanceLabel(name) == self_) continue;
      followUp(name, dg.ifindex, now);
    }
  }

  // Asks for the SRV and TXT records (and so the addresses) of an instance heard only in part.
  void followUp(const std::string& instance_name, int ifindex, Clock::time_point now) {
    std::erase_if(follow_ups_, [&](const auto& kv) { return kv.second + seconds(10) < now; });
    auto it = follow_ups_.find(instance_name);
    if (it != follow_ups_.end() && now - it->second < kFollowUpInterval) return;
    if (follow_ups_.size() >= kMaxPendingPeers) return;
    follow_ups_[instance_name] = now;
    const NetInterface* itf = transport_->Find(ifindex);
    if (itf == nullptr) return;
    DnsMessage query;
    query.questions.push_back({instance_name, kTypeSRV, kClassIN, false});
    query.questions.push_back({instance_name, kTypeTXT, kClassIN, false});
    if (auto bytes = EncodeMessage(query)) transport_->SendMulticast(*itf, *bytes);
  }

  // Queues a peer for the sink. An instance heard again with the same content within the repeat
  // window is not queued twice; a newer update replaces one that still waits.
  void offer(core::Peer peer, Clock::time_point now) {
    std::erase_if(recent_, [&](const auto& kv) { return kv.second.second + kRepeatWindow < now; });
    auto seen = recent_.find(peer.id);
    if (seen != recent_.end() && seen->second.first.name == peer.name &&
        seen->second.first.addresses == peer.addresses) {
      return;
    }
    recent_[peer.id] = {peer, now};
    {
      std::lock_guard lock(mu_);
      auto waiting = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const core::Peer& p) { return p.id == peer.id; });
      if (waiting != pending_.end()) {
        *waiting = std::move(peer);
      } else if (pending_.size() < kMaxPendingPeers) {
        pending_.push_back(std::move(peer));
      } else {
        return;
      }
    }
    cv_.notify_one();
  }

  void deliver(std::stop_token stop) {
    for (;;) {
      core::Peer peer;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [this] { return !pending_.empty(); });
        if (stop.stop_requested()) return;
        peer = std::move(pending_.front());
        pending_.pop_front();
      }
      logger::Print("mDNS: Discovered peer '%s' at %s", peer.name,
                    FormatAddressList(peer.addresses));
      Guarded("peer sink", [&] { sink_(std::move(peer)); });
    }
  }

  const core::PeerID self_;
  const MDNSOptions options_;
  std::unique_ptr<Transport> transport_;
  const MDNSService::PeerSink sink_;
  Waker waker_;

  // Used by the network thread only.
  InstanceCache cache_;
  Clock::time_point next_rescan_{};
  Clock::time_point next_query_{};
  Clock::time_point startup_until_ = Clock::now() + options_.startup_period;
  milliseconds query_interval_ = options_.first_query_interval;
  std::map<std::string, Clock::time_point> follow_ups_;
  std::map<core::PeerID, std::pair<core::Peer, Clock::time_point>> recent_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<core::Peer> pending_;  // guarded by mu_

  // Last: they stop before the fields they use go.
  std::jthread delivery_;
  std::jthread network_;
};

// ---------------------------------------------------------------------------------------------

MDNSService::MDNSService(core::PeerID peer_id, std::string name, int port, MDNSOptions options)
    : peer_id_(std::move(peer_id)), name_(std::move(name)), port_(port), options_(options) {}

MDNSService::~MDNSService() {
  Stop();
  std::unique_ptr<Browser> browser;
  {
    std::lock_guard lock(mu_);
    browser = std::move(browser_);
  }
}

Status MDNSService::StartAnnounce() {
  {
    std::lock_guard lock(mu_);
    if (server_) return Error::Invalid("mDNS announcement already running");
  }
  if (port_ <= 0 || port_ > 0xFFFF) return Error::Invalid(fmt::format("invalid port {}", port_));
  Announced self = Announced::For(peer_id_, name_, static_cast<uint16_t>(port_));
  LORVANE_RETURN_IF_ERROR(self.Validate(peer_id_));
  auto transport = Transport::Open(options_.mdns_port);
  if (!transport) return transport.error();
  auto server = std::make_unique<Responder>(std::move(self), options_, std::move(*transport));
  {
    std::lock_guard lock(mu_);
    if (server_) return Error::Invalid("mDNS announcement already running");
    server_ = std::move(server);
  }
  logger::Print("mDNS: Announcing service %s as '%s'", kMDNSServiceType, peer_id_);
  return OkStatus();
}

void MDNSService::Stop() {
  std::unique_ptr<Responder> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  // Destroyed here, outside the lock: it joins its thread and sends the goodbye.
}

void MDNSService::StartBrowse(PeerSink sink) {
  {
    std::lock_guard lock(mu_);
    if (browser_) {
      logger::Print("mDNS: Failed to browse: %s", "already browsing");
      return;
    }
  }
  auto transport = Transport::Open(options_.mdns_port);
  if (!transport) {
    logger::Print("mDNS: Failed to initialize resolver: %s", transport.error().message());
    return;
  }
  std::unique_ptr<Browser> browser;
  try {
    browser = std::make_unique<Browser>(peer_id_, options_, std::move(*transport), std::move(sink));
  } catch (const std::system_error& e) {
    logger::Print("mDNS: Failed to browse: %s", e.what());
    return;
  }
  std::lock_guard lock(mu_);
  if (browser_) {
    logger::Print("mDNS: Failed to browse: %s", "already browsing");
    return;  // `browser` ends when this returns, after the lock is released
  }
  browser_ = std::move(browser);
}

std::unique_ptr<MDNSService> NewMDNSService(core::PeerID peer_id, std::string name, int port,
                                            MDNSOptions options) {
  return std::make_unique<MDNSService>(std::move(peer_id), std::move(name), port, options);
}

}  // namespace lorvane::network
