/*
 * Checks LAN peer discovery over mDNS at three levels: turning a found instance into a peer,
 * caching DNS records from responses, and running real services on the host's network. The cache
 * tests build messages in memory and pass in their own time points, so lifetimes of minutes are
 * checked without waiting. The network tests let services talk to each other or to a raw socket,
 * and poll with a time limit because packets arrive on their own schedule. They skip themselves
 * where multicast or the mDNS port is unavailable.
 */
#include "lan/mdns.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lan/dns_message.h"
#include "testing/testing.h"

namespace lorvane::lan {
namespace {

using namespace std::chrono_literals;
using Clock = InstanceCache::Clock;

// The trailing dot marks a fully qualified name. Instance() puts a label in front, so "p" becomes
// "p._lorvane._tcp.local.".
constexpr char kService[] = "_lorvane._tcp.local.";

// ----- building found instances into peers --------------------------------------------------

TEST(PeerFromInstanceTest, NameFollowsTheLastNameRecord) {
  const std::string id = "7b0c3c2e-8a55-4f0e-9d1a-2f6f4c1b9e10";
  // Each case pairs TXT strings with the expected name. The last "name=" entry wins even when it
  // is empty, so "name=Old" followed by "name=" falls back to the id. The key is case-sensitive
  // and must match whole, which rules out "Name=" and "nickname=". Only the first "=" separates
  // key from value, so "Büro = 2" survives intact.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"name=Laptop", "id=" + id}, "Laptop"},
      {{"id=" + id}, id},
      {{}, id},
      {{"name=", "id=" + id}, id},
      {{"name=Old", "name=New"}, "New"},
      {{"name=Old", "name="}, id},
      {{"Name=Upper", "nickname=x"}, id},
      {{"name=Büro = 2"}, "Büro = 2"},
  };
  const core::Time found = std::chrono::system_clock::now();
  for (const auto& [txt, want] : cases) {
    // The leading colons matter: inside lorvane::lan a plain testing:: means lorvane::testing,
    // which holds WaitUntil, not GoogleTest.
    SCOPED_TRACE(::testing::PrintToString(txt));
    ServiceInstance inst{id, "h.local.", 50051, txt, {"10.0.0.1"}, {}};
    core::Peer peer = PeerFromInstance(inst, found);
    EXPECT_EQ(peer.id, id);
    EXPECT_EQ(peer.name, want);
    EXPECT_EQ(peer.status, core::PeerStatus::kOnline);
    EXPECT_EQ(peer.last_seen, found);
  }
}

TEST(PeerFromInstanceTest, AddressesAreIpv4ThenBracketedIpv6) {
  // The last two lists are the IPv4 and IPv6 addresses. IPv6 addresses gain brackets in the peer,
  // so that a port can later be appended without being read as part of the address.
  ServiceInstance inst{
      "id", "h.local.", 1234, {}, {"192.168.1.20", "10.77.0.2"}, {"fe80::1", "fd00::2"}};
  core::Peer peer = PeerFromInstance(inst, {});
  EXPECT_EQ(peer.addresses,
            (std::vector<std::string>{"192.168.1.20", "10.77.0.2", "[fe80::1]", "[fd00::2]"}));
  EXPECT_EQ(FormatAddressList(peer.addresses), "[192.168.1.20 10.77.0.2 [fe80::1] [fd00::2]]");
  EXPECT_EQ(FormatAddressList({}), "[]");
}

// ----- reading responses ----------------------------------------------------------------------

std::vector<uint8_t> V4(const char* text) {
  std::vector<uint8_t> b(4);
  inet_pton(AF_INET, text, b.data());
  return b;
}
std::vector<uint8_t> V6(const char* text) {
  std::vector<uint8_t> b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

// Escaping keeps a dot inside the label from splitting it in two: "my.box" gives
// "my\.box._lorvane._tcp.local.", whose first label is still the whole id.
std::string Instance(std::string_view label) { return EscapeLabel(label) + "." + kService; }

// A ttl of 0 turns the record into a goodbye. The flush bit is set by default, marking the record
// as replacing older ones of the same name and type.
DnsRecord Addr(const std::string& host, const std::vector<uint8_t>& raw, uint32_t ttl = 120,
               bool flush = true) {
  DnsRecord r = MakeAddressRecord(host, raw, ttl);
  r.cache_flush = flush;
  return r;
}

DnsMessage Response(std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals = {}) {
  DnsMessage m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

// What one of our responders sends for `label` with the given addresses.
DnsMessage FullAnnouncement(const std::string& label, std::vector<DnsRecord> addresses) {
  // The PTR record is the only answer; SRV, TXT and addresses travel as additionals. An address
  // counts for this instance only if its host equals the SRV target, so callers must pass records
  // for "<label>.local." in escaped form.
  return Response({MakePtrRecord(kService, Instance(label), 4500)}, [&] {
    std::vector<DnsRecord> add{
        MakeSrvRecord(Instance(label), EscapeLabel(label) + ".local.", 50051, 120),
        MakeTxtRecord(Instance(label), {"name=Laptop", "id=" + label}, 4500)};
    for (auto& a : addresses) add.push_back(a);
    return add;
  }());
}

// The IPv6 record comes first in the packet, yet the peer lists IPv4 first, because the instance
// keeps the two families in separate lists.
TEST(InstanceCacheTest, ReadsAWholeAnnouncementFromAdditionalRecords) {
  InstanceCache cache;
  auto up = cache.Add(FullAnnouncement("peer-1", {Addr("peer-1.local.", V6("fe80::1")),
                                                  Addr("peer-1.local.", V4("192.168.1.20"))}),
                      2, Clock::now());
  ASSERT_EQ(up.resolved.size(), 1u);
  EXPECT_TRUE(up.unresolved.empty());
  const ServiceInstance& inst = up.resolved[0];
  EXPECT_EQ(inst.instance, "peer-1");
  EXPECT_EQ(inst.port, 50051);
  EXPECT_EQ(inst.txt, (std::vector<std::string>{"name=Laptop", "id=peer-1"}));
  EXPECT_EQ(inst.ipv4, (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_EQ(inst.ipv6, (std::vector<std::string>{"fe80::1"}));
  EXPECT_EQ(PeerFromInstance(inst, {}).addresses,
            (std::vector<std::string>{"192.168.1.20", "[fe80::1]"}));
}

// A chain is built up over three packets: the PTR names the instance, the SRV names its host, and
// the address belongs to that host. The last packet mentions no instance, so the cache has to find
// its way back from "box.local." to the instance.
TEST(InstanceCacheTest, PiecesFromSeveralPacketsAddUp) {
  InstanceCache cache;
  const auto t = Clock::now();
  auto up = cache.Add(Response({MakePtrRecord(kService, Instance("p"), 4500)}), 1, t);
  EXPECT_TRUE(up.resolved.empty());
  // An instance known only by its PTR is reported by full name, which tells the caller what still
  // has to be asked for.
  EXPECT_EQ(up.unresolved, (std::vector<std::string>{Instance("p")}));

  up = cache.Add(Response({MakeSrvRecord(Instance("p"), "box.local.", 50051, 120)}), 1, t);
  EXPECT_TRUE(up.resolved.empty());  // no address yet

  up = cache.Add(Response({Addr("box.local.", V4("10.77.0.3"))}), 1, t);
  ASSERT_EQ(up.resolved.size(), 1u);
  EXPECT_EQ(up.resolved[0].ipv4, (std::vector<std::string>{"10.77.0.3"}));
  // A missing TXT record does not hold an instance back; SRV and one address are enough to resolve
  // it.
  EXPECT_TRUE(up.resolved[0].txt.empty());
}

TEST(InstanceCacheTest, GoodbyesFlushesAndExpiryForgetAddresses) {
  InstanceCache cache;
  const auto t0 = Clock::now();
  // Feeds one message to the cache and returns the first resolved instance's IPv4 list. The word
  // "unresolved" stands in when nothing resolved, so a failure shows up in the comparison instead
  // of indexing an empty vector.
  auto addresses = [&](const DnsMessage& m, int ifindex, Clock::time_point at) {
    auto up = cache.Add(m, ifindex, at);
    return up.resolved.empty() ? std::vector<std::string>{"unresolved"} : up.resolved[0].ipv4;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(addresses(FullAnnouncement("p", {Addr("p.local.", V4("10.0.0.1")),
                                             Addr("p.local.", V4("10.0.0.2"))}),
                      1, t0),
            (L{"10.0.0.1", "10.0.0.2"}));
  // Within a second a flushing record joins the set instead of replacing it.
  EXPECT_EQ(addresses(FullAnnouncement("p", {Addr("p.local.", V4("10.0.0.3"))}), 1, t0 + 500ms),
            (L{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // A goodbye withdraws one address.
  EXPECT_EQ(addresses(FullAnnouncement("p", {Addr("p.local.", V4("10.0.0.1"), 0)}), 1, t0 + 600ms),
            (L{"10.0.0.2", "10.0.0.3"}));
  // Another interface's set is its own: a flush there leaves these in place.
  EXPECT_EQ(addresses(FullAnnouncement("p", {Addr("p.local.", V4("10.1.0.9"))}), 2, t0 + 3s),
            (L{"10.0.0.2", "10.0.0.3", "10.1.0.9"}));
  // Later, a flush on the first interface replaces its older set.
  EXPECT_EQ(addresses(FullAnnouncement("p", {Addr("p.local.", V4("10.0.0.4"))}), 1, t0 + 4s),
            (L{"10.1.0.9", "10.0.0.4"}));
  // After the SRV record's lifetime an address alone names no instance.
  auto up = cache.Add(Response({Addr("p.local.", V4("10.0.0.5"))}), 1, t0 + 10min);
  // The SRV was last refreshed at t0 + 4s with 120 seconds to live, so it is gone at 600 seconds.
  // The PTR, with 4500 seconds, has not run out, but this packet does not cause its instance to be
  // reported as unresolved.
  EXPECT_TRUE(up.resolved.empty());
  EXPECT_TRUE(up.unresolved.empty());
}

TEST(InstanceCacheTest, IgnoresOtherServicesAndStaysBounded) {
  InstanceCache cache;
  const auto t = Clock::now();
  // Each record fails in its own way: another service's PTR and SRV, a PTR of ours pointing
  // outside the service, an SRV name that merely contains the service name, and an address for a
  // host no accepted SRV names. None may take up room in the cache.
  auto up = cache.Add(Response({MakePtrRecord("_http._tcp.local.", "web._http._tcp.local.", 4500),
                                MakeSrvRecord("web._http._tcp.local.", "web.local.", 80, 120),
                                MakePtrRecord(kService, "not-an-instance.local.", 4500),
                                MakeSrvRecord("a.b._lorvane._tcp.local.x.", "x.local.", 1, 120),
                                Addr("web.local.", V4("10.0.0.80"))}),
                      1, t);
  EXPECT_TRUE(up.resolved.empty());
  EXPECT_TRUE(up.unresolved.empty());
  EXPECT_EQ(cache.size(), 0u);

  // The names all differ and every record is added at the same moment with a long lifetime, so
  // neither replacement nor expiry can keep the size down; only the limit can.
  for (int i = 0; i < 3000; ++i) {
    (void)cache.Add(
        Response({MakeSrvRecord(Instance("n" + std::to_string(i)), "h.local.", 1, 4500)}), 1, t);
  }
  EXPECT_LE(cache.size(), InstanceCache::kMaxRecords);
}

TEST(InstanceCacheTest, InstanceLabelsKeepTheirDots) {
  InstanceCache cache;
  // The address's host is written already escaped because it has to match the SRV target that
  // FullAnnouncement builds. The reported instance is the plain label again.
  auto up = cache.Add(FullAnnouncement("my.box", {Addr("my\\.box.local.", V4("10.0.0.7"))}), 1,
                      Clock::now());
  ASSERT_EQ(up.resolved.size(), 1u);
  EXPECT_EQ(up.resolved[0].instance, "my.box");
}

// ----- on the host's network ------------------------------------------------------------------

// The indexes of interfaces that are up, can multicast and have an IPv4 address.
std::vector<int> MulticastInterfaces() {
  // getifaddrs lists an interface once per address, so a set is used to keep each index only once.
  std::set<int> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Interfaces without an address have a null ifa_addr, so this test must come before the family
    // is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
    std::string name = ifa->ifa_name;
    // An alias such as "eth0:1" is cut to "eth0", the name of the real device. Without a colon,
    // find returns npos and substr keeps the whole name. Index 0 means no such interface, and it
    // is left out.
    if (int index = static_cast<int>(if_nametoindex(name.substr(0, name.find(':')).c_str()))) {
      out.insert(index);
    }
  }
  freeifaddrs(list);
  return {out.begin(), out.end()};
}

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would end only the helper and the test would run on. START_ANNOUNCE is a macro for the same
// reason.
#define SKIP_WITHOUT_MULTICAST()                                                           \
  if (MulticastInterfaces().empty()) {                                                     \
    GTEST_SKIP() << "no interface that is up, multicast-capable and has an IPv4 address: " \
                    "LAN discovery cannot run here";                                       \
  }

// Starts the announcement, skipping the test if the host holds port 5353 without sharing it.
#define START_ANNOUNCE(service)                                                                \
  do {                                                                                         \
    Status started = (service).StartAnnounce();                                                \
    if (!started && started.error().Is(ErrorCode::kAlreadyExists)) {                           \
      GTEST_SKIP() << "the mDNS port is taken without sharing: " << started.error().message(); \
    }                                                                                          \
    ASSERT_TRUE(started) << started.error().message();                                         \
  } while (0)

// Collects what a browse hands over.
struct Seen {
  // Guards peers, which the browse fills while the test thread polls Find.
  std::mutex mu;
  std::vector<core::Peer> peers;

  MDNSService::PeerSink Sink() {
    return [this](core::Peer p) {
      std::lock_guard lock(mu);
      peers.push_back(std::move(p));
    };
  }
  // Returns a copy, so the result stays valid after the lock is released even if a later push_back
  // moves the vector's storage. A peer reported several times is found in its earliest form.
  std::optional<core::Peer> Find(const std::string& id) {
    std::lock_guard lock(mu);
    for (const core::Peer& p : peers) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
};

std::string UniqueId(const char* tag) {
  // The process id and clock ticks keep apart test runs that share a network, whose announcements
  // would otherwise be mistaken for this one's. The result is used as a DNS label, so it has to
  // stay within 63 bytes; keep the tag short.
  return fmt::format("{}-{}-{}", tag, getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(MDNSServiceTest, TwoServicesFindEachOtherButNeverThemselves) {
  SKIP_WITHOUT_MULTICAST();
  const std::string id_a = UniqueId("a"), id_b = UniqueId("b");
  // Made before the services, so that they outlive the browsers that deliver into them.
  Seen seen_a, seen_b;
  auto a = NewMDNSService(id_a, "Node A", 50051);
  auto b = NewMDNSService(id_b, "", 50051);
  START_ANNOUNCE(*a);
  START_ANNOUNCE(*b);
  a->StartBrowse(seen_a.Sink());
  b->StartBrowse(seen_b.Sink());

  ASSERT_TRUE(testing::WaitUntil([&] { return seen_a.Find(id_b) && seen_b.Find(id_a); }, 20s));
  // Dereferencing is fine here: the wait above saw this peer, and Seen never removes one.
  const core::Peer found_a = *seen_b.Find(id_a);
  EXPECT_EQ(found_a.name, "Node A");
  EXPECT_EQ(found_a.status, core::PeerStatus::kOnline);
  EXPECT_FALSE(found_a.addresses.empty());
  EXPECT_LE(found_a.last_seen, std::chrono::system_clock::now());
  EXPECT_GT(found_a.last_seen, std::chrono::system_clock::now() - 1min);
  EXPECT_EQ(seen_a.Find(id_b)->name, id_b);  // no name given: named by its id

  // Each heard its own announcements and answers by now, and passed none of them on.
  EXPECT_FALSE(seen_a.Find(id_a));
  EXPECT_FALSE(seen_b.Find(id_b));
}

TEST(MDNSServiceTest, PeersAreHandedOverOneAtATime) {
  SKIP_WITHOUT_MULTICAST();
  const std::string browser_id = UniqueId("c");
  const std::string ids[] = {UniqueId("d"), UniqueId("e")};
  std::vector<std::unique_ptr<MDNSService>> announcers;
  for (const std::string& id : ids) {
    announcers.push_back(NewMDNSService(id, id, 50051));
    START_ANNOUNCE(*announcers.back());
  }

  std::atomic<int> inside{0}, most_inside{0}, calls{0};
  std::atomic<bool> release{false};
  Seen seen;
  // Declared after the counters and seen, so it is destroyed first and its callback cannot outlive
  // what it captures by reference.
  auto browser = NewMDNSService(browser_id, "C", 50051);
  browser->StartBrowse([&](core::Peer p) {
    const int now_inside = ++inside;
    most_inside = std::max(most_inside.load(), now_inside);
    // The atomic increment lets exactly one call see 0, and that call waits for release. A second
    // call overlapping it would raise inside to 2. The time limit keeps a failed test from
    // blocking for good.
    if (calls++ == 0) testing::WaitUntil([&] { return release.load(); }, 20s);
    seen.Sink()(std::move(p));
    --inside;
  });
  // The first peer is held by the consumer; the browse goes on receiving meanwhile.
  ASSERT_TRUE(testing::WaitUntil([&] { return calls.load() >= 1; }, 20s));
  release = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return seen.Find(ids[0]) && seen.Find(ids[1]); }, 20s));
  EXPECT_EQ(most_inside.load(), 1);
}

// A raw socket on the mDNS group, to see what a service puts on the wire.
class RawListener {
 public:
  // With true, the socket binds the mDNS port and joins the group, so it hears multicast traffic.
  // With false, it gets a port chosen by the system and hears only replies sent straight to it.
  explicit RawListener(bool bind_mdns_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Both options must be set before bind, or the port could not be shared with the service under
    // test and the host's own responder.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(bind_mdns_port ? kMDNSPort : 0);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    for (int index : MulticastInterfaces()) {
      // A membership covers a single interface, so the group is joined once for each.
      ip_mreqn mreq{};
      inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
      mreq.imr_ifindex = index;
      if (bind_mdns_port) setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
    }
  }
  ~RawListener() { close(fd_); }
  bool ok() const { return ok_; }

  // Sends a query for the service out of every interface, from this socket's port.
  void Query(uint16_t id) {
    DnsMessage q;
    q.id = id;
    q.questions.push_back({kService, kTypePTR, kClassIN, false});
    auto bytes = EncodeMessage(q);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMDNSPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    for (int index : MulticastInterfaces()) {
      ip_mreqn mreq{};
      mreq.imr_ifindex = index;
      // Selects the interface the next multicast datagram leaves by. Without it every pass would
      // send through the same default interface. A failed send does not end the loop.
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq));
      sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }

  // The next parsable message within `wait`, if any.
  std::optional<DnsMessage> Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout, a receive error and an unparsable packet all give nullopt, so an empty result
    // does not mean the link is quiet; callers keep calling in a loop.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(9000);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    auto m = ParseMessage(buf);
    return m ? std::optional<DnsMessage>(std::move(*m)) : std::nullopt;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

const DnsRecord* FindRecord(const DnsMessage& m, uint16_t type, std::string_view name) {
  // Answers are searched before additionals and the first match is returned. The pointer refers
  // into the message, which must outlive it.
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const DnsRecord& r : *section) {
      if (r.type == type && SameName(r.name, name)) return &r;
    }
  }
  return nullptr;
}

TEST(MDNSServiceTest, AnswersAOneShotQueryDirectly) {
  SKIP_WITHOUT_MULTICAST();
  const std::string id = UniqueId("f");
  auto service = NewMDNSService(id, "Desk", 50051);
  START_ANNOUNCE(*service);
  RawListener asker(/*bind_mdns_port=*/false);
  ASSERT_TRUE(asker.ok());

  // Our own query's reply names our instance; others on the link may answer too.
  // The query is repeated until the service has joined the group and answers.
  std::optional<DnsMessage> reply;
  // The zero time point makes the first query go out at once; later ones are at least 500 ms
  // apart, while Next keeps listening in between.
  auto last_query = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - last_query > 500ms) {
          asker.Query(0x4242);
          last_query = std::chrono::steady_clock::now();
        }
        auto m = asker.Next(100ms);
        // The conditional yields a vector by value, copied from the answers or empty, and the loop
        // keeps it alive until it ends.
        for (const DnsRecord& r : m ? m->answers : std::vector<DnsRecord>{}) {
          if (r.type == kTypePTR && SameName(r.target, Instance(id))) reply = m;
        }
        return reply.has_value();
      },
      20s));
  // A querier on an ordinary port is treated like a plain DNS client: the reply repeats its id and
  // question, and the lifetimes checked below are capped at 10 seconds.
  EXPECT_EQ(reply->id, 0x4242);
  ASSERT_EQ(reply->questions.size(), 1u);
  const DnsRecord* srv = FindRecord(*reply, kTypeSRV, Instance(id));
  const DnsRecord* txt = FindRecord(*reply, kTypeTXT, Instance(id));
  ASSERT_TRUE(srv && txt);
  EXPECT_EQ(srv->port, 50051);
  EXPECT_EQ(txt->txt, (std::vector<std::string>{"name=Desk", "id=" + id}));
  EXPECT_TRUE(FindRecord(*reply, kTypeA, srv->target));
  for (const auto* section : {&reply->answers, &reply->additionals}) {
    for (const DnsRecord& r : *section) EXPECT_LE(r.ttl, 10u);
  }
}

TEST(MDNSServiceTest, StopSaysGoodbye) {
  SKIP_WITHOUT_MULTICAST();
  const std::string id = UniqueId("g");
  // Opened before the service starts, so that the first announcement cannot be missed.
  RawListener group(/*bind_mdns_port=*/true);
  ASSERT_TRUE(group.ok());
  auto service = NewMDNSService(id, "G", 50051);
  START_ANNOUNCE(*service);

  auto wait_for_ptr = [&](bool goodbye) {
    return testing::WaitUntil(
        [&] {
          auto m = group.Next(100ms);
          for (const DnsRecord& r : m ? m->answers : std::vector<DnsRecord>{}) {
            // The last comparison picks the kind of record: with goodbye false only a nonzero ttl
            // matches, with true only 0. Live announcements still queued in the socket are
            // therefore skipped while waiting for the goodbye.
            if (r.type == kTypePTR && SameName(r.target, Instance(id)) && (r.ttl == 0) == goodbye) {
              return true;
            }
          }
          return false;
        },
        20s);
  };
  EXPECT_TRUE(wait_for_ptr(false));  // the announcement at start
  service->Stop();
  EXPECT_TRUE(wait_for_ptr(true));
  service->Stop();  // a second Stop does nothing
}

TEST(MDNSServiceTest, StartAnnounceRefusesWhatCannotBeAnnounced) {
  // A DNS label holds at most 63 bytes, so an id of 64 cannot be one; likewise 70000 exceeds the
  // largest port, 65535. Both checks precede the skip because these refusals are expected even
  // without a usable network.
  auto too_long = NewMDNSService(std::string(64, 'x'), "N", 50051);
  EXPECT_FALSE(too_long->StartAnnounce());
  auto bad_port = NewMDNSService("id", "N", 70000);
  EXPECT_FALSE(bad_port->StartAnnounce());

  SKIP_WITHOUT_MULTICAST();
  auto twice = NewMDNSService(UniqueId("h"), "N", 50051);
  START_ANNOUNCE(*twice);
  // Refused because the first announcement is still running.
  EXPECT_FALSE(twice->StartAnnounce());
}

}  // namespace
}  // namespace lorvane::lan
