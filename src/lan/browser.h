#pragma once

// The browse for the other nodes.
// Internal to LAN discovery: included by its own sources only.

#include "lan/transport.h"

namespace lorvane::lan {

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

}  // namespace lorvane::lan
