/*
 * Lists the host's multicast interfaces and wraps a non-blocking UDP socket per address family,
 * plus an eventfd that interrupts poll(). The interface index ties the pieces together: the
 * listing is keyed by it, joining and sending take it, and Receive reports it for each datagram,
 * so a reply can leave where the query arrived. A socket comes only from Open, which sets its
 * options and binds it; group membership is then added per interface. Sending to the group changes
 * socket-wide state, so one socket must not send from two threads at once.
 */
#pragma once

// Interfaces and sockets: the multicast interfaces of the host, a waker for poll(), and one UDP
// socket per address family on the mDNS port.
// Internal to LAN discovery: included by its own sources only.

#include "lan/mdns_common.h"
#include "util/file_io.h"

namespace lorvane::lan {

// The listing leaves both joined flags false. Transport::Rescan carries them over from its
// previous entry or sets them after a successful Join, and its SendMulticast skips a family whose
// flag is false.
struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  bool joined4 = false;
  bool joined6 = false;

  // Order counts: the same addresses listed in another order compare as different, which makes
  // Transport::Rescan report the interface as changed.
  bool SameAddresses(const NetInterface& o) const { return v4 == o.v4 && v6 == o.v6; }
};

// Every interface that is up and can multicast, with its addresses, by index.
inline std::map<int, NetInterface> ListMulticastInterfaces() {
  std::map<int, NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs() may give an entry without an address, so the pointer is tested before sa_family
    // is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // An IPv4 address with a label ("eth0:1") belongs to the interface before the colon.
    std::string name = ifa->ifa_name;
    // For "eth0:1" find gives 4 and "eth0" remains; without a colon it gives npos and substr keeps
    // the whole name.
    name = name.substr(0, name.find(':'));
    const int index = static_cast<int>(::if_nametoindex(name.c_str()));
    // if_nametoindex() returns 0 on failure, for instance when the interface went away after the
    // list was taken.
    if (index == 0) continue;
    // The list has one entry per address, so the first creates the map element and later ones add
    // to it.
    NetInterface& itf = out[index];
    itf.index = index;
    itf.name = name;
    if (family == AF_INET) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      // A repeated address is kept once, since Announced::Records makes one record from each
      // element.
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
  // Non-blocking, so Drain returns at once even when the counter is zero.
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  bool ok() const { return fd_.ok(); }
  int fd() const { return fd_.get(); }
  // Adds 1 to the eventfd counter. Wakes before a drain merge: after three, a single read returns
  // 3 and resets it to 0.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof(one));
  }
  // Without this the descriptor stays readable and each following poll() returns immediately.
  void Drain() {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &v, sizeof(v));
  }

 private:
  util::UniqueFd fd_;
};

// Filled by Receive and meant for reuse. `ifindex` 0 means the kernel gave no packet info;
// `from_port` is in host byte order, while `from` keeps network order for SendTo.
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
    // Ownership passes to `sock` before any option is set, so the error returns below need no
    // explicit close.
    auto sock = std::unique_ptr<McastSocket>(new McastSocket(fd, family, port));
    const int on = 1, ttl = 255;
    auto set = [&](int level, int opt, const void* v, socklen_t len) {
      return ::setsockopt(fd, level, opt, v, len) == 0;
    };
    // Both options must precede bind() for the port to be shared. The || chain stops at the first
    // failure, so errno still belongs to that call.
    if (!set(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) ||
        !set(SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on))) {
      return fail("setsockopt", errno);
    }
    if (family == AF_INET) {
      // Loopback lets other programs on this host hear the packets. This node can receive its own
      // too, and Responder::onPacket drops those that are responses.
      const unsigned char mttl = 255, loop = 1;
      // IP_PKTINFO makes the kernel attach the control message from which Receive takes the
      // interface index.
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
      // Set before bind(): without it a socket on [::] can also take IPv4 traffic as mapped
      // addresses, which the separate IPv4 socket is there to handle.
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

  McastSocket(const McastSocket&) = delete;
  McastSocket& operator=(const McastSocket&) = delete;

  int fd() const { return fd_.get(); }
  int family() const { return family_; }

  // Joins the mDNS group on one interface; joining twice counts as success.
  bool Join(int ifindex) { return membership(ifindex, true) || errno == EADDRINUSE; }
  // The result is ignored because Transport::Rescan calls this for interfaces that may already be
  // gone.
  void Leave(int ifindex) { membership(ifindex, false); }

  // Sends to the mDNS group out of one interface; there need not be any multicast route.
  void SendMulticast(int ifindex, std::span<const uint8_t> bytes) {
    if (family_ == AF_INET) {
      ip_mreqn mreq{};
      mreq.imr_ifindex = ifindex;
      // The outgoing interface is socket state, so it is chosen anew before each send. If that
      // fails nothing is sent, as the packet could leave by the interface of an earlier call.
      if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) != 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      std::memcpy(&to.sin_addr, kGroup4.data(), 4);
      ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    } else {
      const int idx = ifindex;
      if (::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx)) != 0) return;
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port_);
      // The mDNS IPv6 group is link-local, so the address is complete only with an interface as
      // its scope.
      to.sin6_scope_id = static_cast<uint32_t>(ifindex);
      std::memcpy(&to.sin6_addr, kGroup6.data(), 16);
      ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }

  // `to` must come from Receive on a socket of the same family, since its stored address and
  // length are used as they are. A failed send is not reported.
  void SendTo(const Datagram& to, std::span<const uint8_t> bytes) {
    ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to.from), to.from_len);
  }

  // Reads one waiting datagram into `out`; false when none is waiting. Truncated datagrams are
  // dropped.
  bool Receive(Datagram& out) {
    for (;;) {
      // The extra byte exposes oversized packets: one of kMaxPacket + 1 bytes fits without
      // MSG_TRUNC but fails the size test below, and a longer one sets the flag. Resizing on each
      // pass also undoes the shrinking done by the previous receive.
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
      const ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;  // EAGAIN, or an error that the next poll reports again
      }
      // Cut control data is refused as well, because the interface index could be missing. The
      // loop then tries the next datagram, so false never means that one was dropped.
      if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<size_t>(n) > kMaxPacket) {
        continue;
      }
      out.bytes.resize(static_cast<size_t>(n));
      out.from_len = msg.msg_namelen;
      // RunLoop reuses one Datagram, so an index from the previous packet must not survive. The
      // listing skips index 0, so Transport::Find(0) returns null.
      out.ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out because CMSG_DATA is not guaranteed to be aligned for the struct.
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

  // Must return straight after setsockopt(): Join reads errno to recognise a membership that
  // already exists.
  bool membership(int ifindex, bool join) {
    if (family_ == AF_INET) {
      ip_mreqn mreq{};
      std::memcpy(&mreq.imr_multiaddr, kGroup4.data(), 4);
      mreq.imr_ifindex = ifindex;
      return ::setsockopt(fd_.get(), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                          &mreq, sizeof(mreq)) == 0;
    }
    ipv6_mreq mreq{};
    std::memcpy(&mreq.ipv6mr_multiaddr, kGroup6.data(), 16);
    mreq.ipv6mr_interface = static_cast<unsigned>(ifindex);
    return ::setsockopt(fd_.get(), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &mreq,
                        sizeof(mreq)) == 0;
  }

  const util::UniqueFd fd_;
  const int family_;
  // Both the bound port and the destination port of group sends.
  const uint16_t port_;
};

}  // namespace lorvane::lan
