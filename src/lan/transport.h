#pragma once

// The sockets of both address families with the groups they joined, and the loop that polls them.
// Internal to LAN discovery: included by its own sources only.

#include "lan/multicast.h"

namespace lorvane::lan {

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
inline void RunLoop(std::stop_token stop, Transport& transport, Waker& waker,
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

}  // namespace lorvane::lan
