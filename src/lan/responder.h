#pragma once

// The announcement of this node.
// Internal to LAN discovery: included by its own sources only.

#include "lan/transport.h"

namespace lorvane::lan {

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

}  // namespace lorvane::lan
