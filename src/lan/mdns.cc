/*
 * Turns multicast DNS responses into peers and runs the announcement and browse that exchange
 * them. A response goes into InstanceCache::Add, which stores the records that matter and then
 * assembles every instance the packet touched; PeerFromInstance converts such an instance into a
 * peer. MDNSService owns one Responder and one Browser, both held under mu_. Sockets are opened
 * and both objects destroyed outside that lock, so each start checks for a running one twice.
 */
#include "lan/mdns.h"

#include "lan/browser.h"
#include "lan/responder.h"

namespace lorvane::lan {

// ---------------------------------------------------------------------------------------------
// Found instances and the peer built from one.

core::Peer PeerFromInstance(const ServiceInstance& instance, core::Time found_at) {
  core::Peer peer;
  peer.id = instance.instance;
  // Each match overwrites the last, so "name=Den" followed by "name=" leaves the name empty and
  // the instance name is used.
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
  // Expiry happens only here; the lookups below never check `expires`, so this must run before
  // them.
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });

  const std::string service = ServiceName();
  std::vector<std::string> mentioned;
  auto mention = [&](const std::string& name) {
    for (const std::string& m : mentioned) {
      if (SameName(m, name)) return;
    }
    mentioned.push_back(name);
  };

  // Pointers into `response`, valid for this call only; put copies what it keeps.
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
    // A withdrawn record changes the cache but reports no instance.
    if (r->ttl > 0) mention(r->type == kTypePTR ? r->target : r->name);
  }
  // The SRV record may also come from an earlier packet, so a later address-only response still
  // completes its instance. One host can serve several instances, and each is reported.
  for (const DnsRecord* r : records) {
    if ((r->type != kTypeA && r->type != kTypeAAAA) || !isServiceHost(r->name)) continue;
    put(*r, ifindex, now);
    if (r->ttl == 0) continue;
    for (const Entry& e : entries_) {
      if (e.record.type == kTypeSRV && SameName(e.record.target, r->name)) mention(e.record.name);
    }
  }

  Update update;
  // Resolving waits until all records are stored, so their order within the packet does not
  // matter.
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
  // Only copies more than a second old go. Two addresses of one host in the same packet share
  // `now`, so the second does not flush the first; with `now` at 10.0 s, a copy from 8.5 s is
  // dropped and one from 9.4 s stays.
  if (record.cache_flush) {
    std::erase_if(entries_, [&](const Entry& e) {
      return e.ifindex == ifindex && e.record.type == record.type &&
             SameName(e.record.name, record.name) && e.received < now - seconds(1);
    });
  }
  const auto expires = now + seconds(std::min(record.ttl, kMaxCacheTtl));
  // A repeated record is refreshed in place, so it takes no second slot and cannot evict another.
  if (auto it = std::find_if(entries_.begin(), entries_.end(), same); it != entries_.end()) {
    it->received = now;
    it->expires = expires;
    it->record.ttl = record.ttl;
    return;
  }
  // When full, the entry closest to expiry makes room; one removal is enough because each call
  // adds at most one.
  if (entries_.size() >= kMaxRecords) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.expires < b.expires; }));
  }
  entries_.push_back({record, ifindex, now, expires});
}

// Keeps addresses of unrelated hosts out of the cache: an address counts only if a cached SRV
// record, from whichever interface, points to its name.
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
    // The most recently received record wins, and on equal times the later entry, since an
    // instance may have several cached SRV or TXT records.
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
    // The same address heard on two interfaces is cached twice but listed once.
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) {
      list.push_back(std::move(text));
    }
  }
  if (inst.ipv4.empty() && inst.ipv6.empty()) return std::nullopt;
  return inst;
}

// ---------------------------------------------------------------------------------------------

MDNSService::MDNSService(core::PeerID peer_id, std::string name, int port, MDNSOptions options)
    : peer_id_(std::move(peer_id)), name_(std::move(name)), port_(port), options_(options) {}

MDNSService::~MDNSService() {
  Stop();
  // Declared outside the locked block so that the browser is destroyed after mu_ is released. Its
  // threads are joined then, and a sink calling Stop at that moment would otherwise wait for mu_
  // forever.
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
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (port_ <= 0 || port_ > 0xFFFF) return Error::Invalid(fmt::format("invalid port {}", port_));
  Announced self = Announced::For(peer_id_, name_, static_cast<uint16_t>(port_));
  LORVANE_RETURN_IF_ERROR(self.Validate(peer_id_));
  auto transport = Transport::Open(options_.mdns_port);
  if (!transport) return transport.error();
  auto server = std::make_unique<Responder>(std::move(self), options_, std::move(*transport));
  {
    std::lock_guard lock(mu_);
    // Another call may have started an announcement while the sockets were being opened; the first
    // to get here wins, and this call's responder is discarded.
    if (server_) return Error::Invalid("mDNS announcement already running");
    server_ = std::move(server);
  }
  logger::Print("mDNS: Announcing service %s as '%s'", kMDNSServiceType, peer_id_);
  return OkStatus();
}

// Moving the pointer out leaves server_ null, so a repeated call does nothing and StartAnnounce
// may be called again. The browse is not affected.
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

}  // namespace lorvane::lan
