#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "lan/dns_message.h"

namespace lorvane::lan {

// LAN announcement and browsing by multicast DNS service discovery, on our own sockets: every node
// announces one instance (named by its device id) of kMDNSServiceType and browses for the others.
// It runs with no system responder, inside network namespaces without a default route (it sends
// and joins per interface), and next to one running on the same host (port 5353 is shared).

inline constexpr char kMDNSServiceType[] = "_lorvane._tcp";
inline constexpr char kMDNSDomain[] = "local.";
inline constexpr uint16_t kMDNSPort = 5353;

// Timings; the defaults are the production values, tests may shrink them.
struct MDNSOptions {
  uint16_t mdns_port = kMDNSPort;
  // Unsolicited announcements on each interface that comes up (and at start).
  int announce_count = 3;
  std::chrono::milliseconds announce_interval{1000};
  // Interfaces are listed again this often, so a network that comes up late is joined.
  std::chrono::milliseconds rescan_interval{5000};
  // Browse queries: the interval starts at first_query_interval and doubles, capped at
  // startup_query_interval for startup_period after the start (or after an interface came up),
  // then at max_query_interval.
  std::chrono::milliseconds first_query_interval{1000};
  std::chrono::milliseconds startup_query_interval{3000};
  std::chrono::milliseconds startup_period{30000};
  std::chrono::milliseconds max_query_interval{60000};
};

// One service instance as read from the network.
struct ServiceInstance {
  std::string instance;  // the instance name (the first label, unescaped)
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<std::string> ipv4;  // dotted
  std::vector<std::string> ipv6;  // without brackets

  bool operator==(const ServiceInstance&) const = default;
};

// The peer update for a found instance: id = instance name; name = the text after "name=" of the
// last TXT string that begins with "name=", or the instance name if there is none or it is
// empty; IPv4 addresses then bracketed IPv6 ones; status "online"; last seen `found_at`. The port
// and the "id=" string are not read: peers are always dialled on the peer port.
core::Peer PeerFromInstance(const ServiceInstance& instance, core::Time found_at);

// A list printed as its elements between brackets, separated by blanks: "[10.77.0.2 [fe80::1]]".
std::string FormatAddressList(const std::vector<std::string>& addresses);

// What the browser has heard: the records of our service type from received responses, each kept
// per interface for its time to live. Used by one thread.
class InstanceCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxRecords = 1024;

  struct Update {
    std::vector<ServiceInstance> resolved;  // instances named in the packet, with address
    std::vector<std::string> unresolved;    // instance names still lacking an SRV or an address
  };

  // Takes the answers and additional records of a response received on interface `ifindex`.
  // A record with TTL 0 withdraws its cached copy; a cache-flush record replaces the set of that
  // name and type received on the same interface more than a second earlier.
  Update Add(const DnsMessage& response, int ifindex, Clock::time_point now);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    DnsRecord record;
    int ifindex = 0;
    Clock::time_point received;
    Clock::time_point expires;
  };
  void put(const DnsRecord& record, int ifindex, Clock::time_point now);
  bool isServiceHost(std::string_view name) const;
  std::optional<ServiceInstance> resolve(std::string_view instance_name) const;

  std::vector<Entry> entries_;
};

class Responder;
class Browser;

// The announcement of this device and the browse for the others. Thread-safe. The destructor
// ends both (a goodbye is sent for a running announcement) and joins their threads.
class MDNSService {
 public:
  // Receives each found instance, one at a time, on the browse's delivery thread; the next is
  // handed over only after the sink returns. The sink must return: Stop waits for a running call.
  using PeerSink = std::function<void(core::Peer)>;

  MDNSService(core::PeerID peer_id, std::string name, int port, MDNSOptions options = {});
  ~MDNSService();
  MDNSService(const MDNSService&) = delete;
  MDNSService& operator=(const MDNSService&) = delete;

  // Opens the sockets and starts answering queries and announcing on every multicast interface
  // (also those that come up later). Errors: the sockets could not be opened, or the instance
  // does not fit a DNS name, or it already runs.
  Status StartAnnounce();
  // Sends a goodbye and ends the announcement, if one runs.
  void Stop();
  // Starts browsing in the background until the service is destroyed; returns at once. Failures
  // to start are printed, not returned.
  void StartBrowse(PeerSink sink);

  const core::PeerID& peer_id() const { return peer_id_; }

 private:
  const core::PeerID peer_id_;
  const std::string name_;
  const int port_;
  const MDNSOptions options_;

  std::mutex mu_;
  std::unique_ptr<Responder> server_;  // guarded by mu_; the running announcement
  std::unique_ptr<Browser> browser_;   // guarded by mu_
};

// Returns the service, not yet announcing nor browsing.
std::unique_ptr<MDNSService> NewMDNSService(core::PeerID peer_id, std::string name, int port,
                                            MDNSOptions options = {});

}  // namespace lorvane::lan
