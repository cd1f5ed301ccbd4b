// Construction, peer updates, the connection race, the handshake and the table's view for the
// sync scheduler.

#include "peers/connections.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "core/time_format.h"
#include "logger/logger.h"
#include "p2p/tls.h"
#include "peers/addresses.h"
#include "peers/offers.h"

namespace lorvane::peers {
namespace {

constexpr char kTag[] = "NET_MGR";

// Cuts the port off a dial target that raceAndConnect built as address, colon and port. The search
// runs from the end so that the colons inside an IPv6 host stay with it: "a::b:9000" gives "a::b".
// Text without a colon, or with its last colon in front, comes back whole.
std::string HostOfConnectedAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return address;
  return address.substr(0, colon);
}

// The host of a public address "ip:port": the text before the first ':' unless that is first.
std::string PublicHost(const std::string& public_addr) {
  const auto colon = public_addr.find(':');
  if (colon == std::string::npos || colon == 0) return public_addr;
  return public_addr.substr(0, colon);
}

}  // namespace

// The references are stored, not owned. The loops may use `this` at once because tasks_ is
// declared last, so every other member is already built when the first loop starts.
Connections::Connections(core::PeerID self_id, std::string self_name, state::DB& db,
                         sync::StatsTracker& stats, const config::Config& cfg,
                         const ManagerOptions& options, ConnectionObserver& observer)
    : self_id_(std::move(self_id)),
      self_name_(std::move(self_name)),
      db_(db),
      stats_(stats),
      cfg_(cfg),
      options_(options),
      observer_(observer) {
  tasks_.Run([this](std::stop_token stop) {
    util::RunEvery(stop, options_.keepalive_interval, false, [this] { checkConnectionHealth(); });
  });
  tasks_.Run([this](std::stop_token stop) {
    util::RunEvery(stop, options_.incoming_cleanup_interval, false,
                   [this] { cleanupIncomingPeers(); });
  });
  tasks_.Run([this](std::stop_token stop) {
    util::RunEvery(stop, options_.address_cleanup_interval, false,
                   [this] { cleanupStaleAddresses(); });
  });
}

Connections::~Connections() { Close(); }

// Shutdown comes first because it requests the stop and cancels the clients, so that tasks in a
// sleep or a call can end before Close waits for them. A task of this group must not call it, as
// it would wait for itself.
void Connections::Close() {
  Shutdown();
  tasks_.Close();
}

void Connections::SetDiscoveryClient(DiscoveryClient* client) {
  std::unique_lock lock(mu_);
  discovery_ = client;
}

DiscoveryClient* Connections::discoveryClient() {
  std::shared_lock lock(mu_);
  return discovery_;
}

// Address and type are copied under one lock, so both come from the same SetNATInfo call.
NATInfo Connections::GetNATInfo() {
  std::shared_lock lock(nat_mu_);
  return NATInfo{public_addr_, std::string(ToString(nat_type_))};
}

void Connections::SetNATInfo(std::string public_addr, NATType type) {
  std::unique_lock lock(nat_mu_);
  public_addr_ = std::move(public_addr);
  nat_type_ = type;
}

bool Connections::IsConnected(const core::PeerID& peer_id) {
  std::shared_lock lock(mu_);
  return peers_.contains(peer_id);
}

// Stores the merged description for offline and unpaired peers too, since scheduleReconnect reads
// it later. A race starts only for a peer that is paired, not reported offline and not yet
// connected.
void Connections::HandlePeerUpdate(const core::Peer& update) {
  if (update.id == self_id_) return;
  logger::Debug(kTag, "Received update for %s (%s) - status=%s addrs=%s publicAddr=%s", update.name,
                update.id, core::ToString(update.status), FormatList(update.addresses),
                update.public_addr);

  core::Peer merged = update;
  {
    std::unique_lock lock(mu_);
    if (auto it = known_peers_.find(update.id); it != known_peers_.end()) {
      const core::Peer& known = it->second;
      // Known addresses keep their place and new ones are appended: [a, b] updated with [b, c]
      // becomes [a, b, c]. Everything else comes from the update, except that an empty name or
      // public address gives way to the known one.
      merged.addresses = known.addresses;
      for (const std::string& a : update.addresses) {
        if (std::find(merged.addresses.begin(), merged.addresses.end(), a) ==
            merged.addresses.end()) {
          merged.addresses.push_back(a);
        }
      }
      if (merged.public_addr.empty()) merged.public_addr = known.public_addr;
      if (merged.name.empty()) merged.name = known.name;
    }
    known_peers_[update.id] = merged;
  }
  // Only the addresses named in this update are stamped, so merged ones that are no longer
  // announced grow old and cleanupStaleAddresses can drop them.
  updateAddressFreshness(update.addresses);

  // Read before the lock: no lock is held across a database call.
  bool paired = false;
  if (update.status != core::PeerStatus::kOffline) {
    auto read = db_.IsPairedDevice(update.id);
    if (!read) {
      logger::Error(kTag, "Failed to read whether %s is paired: %s", merged.name,
                    read.error().message());
    }
    paired = read && *read;  // a failed read counts as not paired
  }
  // The table is read under the lock; the log lines and the race start come after it.
  const bool connected = IsConnected(update.id);
  if (update.status == core::PeerStatus::kOffline) {
    logger::Debug(kTag, "Peer %s reported OFFLINE by discovery server", merged.name);
    if (connected) {
      logger::Info(kTag, "Discovery says %s is offline, but we are connected. Ignoring disconnect.",
                   merged.name);
    }
    return;
  }
  if (connected) {
    logger::Debug(kTag, "Peer %s is already connected, skipping race.", merged.name);
    return;
  }
  if (!paired) {
    logger::Debug(kTag, "Peer %s is ONLINE but NOT PAIRED. Skipping auto-connect.", merged.name);
    return;
  }
  logger::Info(kTag, "Peer %s is ONLINE and PAIRED. Starting connection race with %d addresses.",
               merged.name, merged.addresses.size());
  // A race that finds the peer connected meanwhile ends at once.
  startRace(std::move(merged));
}

void Connections::HandleConnectionRequest(const ConnectionRequest& request) {
  logger::Info("REVERSE", "Received connection request from %s (%s)", request.requester_name,
               request.requester_id);
  core::Peer peer;
  peer.id = request.requester_id;
  peer.name = request.requester_name;
  peer.addresses = request.addresses;
  peer.public_addr = request.public_addr;
  peer.status = core::PeerStatus::kOnline;
  if (IsConnected(peer.id)) {
    logger::Debug("REVERSE", "Already connected to %s, ignoring request", peer.name);
    return;
  }
  logger::Info("REVERSE", "Initiating raceAndConnect to %s", peer.name);
  startRace(std::move(peer));
}

void Connections::startRace(core::Peer peer) {
  tasks_.Run([this, peer = std::move(peer)](std::stop_token stop) { raceAndConnect(peer, stop); });
}

namespace {

// What the parallel direct attempts of one race share. The first successful dial wins; dials
// that succeed later, or after the race gave up, are dropped (which closes them).
struct DirectRace {
  std::mutex mu;
  std::condition_variable_any cv;
  std::shared_ptr<p2p::PeerClient> winner;  // guarded by mu
  std::string winner_address;               // guarded by mu
  bool over = false;                        // guarded by mu
};

}  // namespace

// Starts one dial per address, waits for the first success, the shared deadline or a stop, and
// hands the winner to finalizeConnection. Both startRace and the reconnection task lead here, so
// two races for one peer can overlap; if both complete the handshake, the later connection
// replaces the earlier one in the table.
void Connections::raceAndConnect(core::Peer peer, std::stop_token stop) {
  if (IsConnected(peer.id)) {
    logger::Debug(kTag, "Peer %s already connected, skipping connection attempt", peer.name);
    return;
  }
  if (peer.addresses.empty() && peer.public_addr.empty()) {
    logger::Debug(kTag, "No addresses or public address for peer %s", peer.name);
    return;
  }
  std::vector<std::string> addresses = peer.addresses;
  SortAddressesByPriority(addresses);
  if (!peer.public_addr.empty()) {
    const std::string host = PublicHost(peer.public_addr);
    // The public host joins without its port, since the list holds hosts and options_.peer_port is
    // added to each when dialling. A host already listed is not dialled twice.
    if (std::find(addresses.begin(), addresses.end(), host) == addresses.end()) {
      addresses.push_back(host);
    }
  }
  logger::Info(kTag, "Racing %d addresses for %s: %s (public: %s)", addresses.size(), peer.name,
               FormatList(addresses), peer.public_addr);

  auto identity = p2p::LoadTlsIdentity(cfg_.cert_path, cfg_.key_path);
  if (!identity) {
    logger::Error(kTag, "Failed to load TLS credentials: %s", identity.error().message());
    return;
  }

  // Ownership is shared because an attempt may still be dialling after this method has stopped
  // waiting and returned.
  auto race = std::make_shared<DirectRace>();
  // The deadline is fixed before the attempts start, so a late one gets less time: with a timeout
  // of 5 s, an attempt that starts after 2 s may dial for 3 s.
  const auto deadline = Clock::now() + options_.direct_timeout;
  for (const std::string& address : addresses) {
    tasks_.Run(
        [this, race, deadline, address, peer_id = peer.id, peer_name = peer.name, tls = *identity] {
          const std::string target = address + ":" + options_.peer_port;
          logger::Debug(kTag, "Trying %s for peer %s...", target, peer_name);
          const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
          if (left <= milliseconds(0)) return;
          auto dialled = p2p::Dial(target, tls, peer_id, &db_, left, options_.dial);
          if (!dialled) return;
          std::shared_ptr<p2p::PeerClient> client = std::move(dialled).value();
          {
            std::lock_guard lock(race->mu);
            // `over` covers a winner that has been moved out, which leaves `winner` null again.
            // The clock covers a success after the deadline that the waiter has not noticed yet.
            if (race->over || race->winner || Clock::now() >= deadline) return;
            race->winner = client;
            race->winner_address = target;
          }
          race->cv.notify_all();
          logger::Info(kTag, "Success connecting via %s", target);
        });
  }

  std::shared_ptr<p2p::PeerClient> client;
  std::string address;
  {
    std::unique_lock lock(race->mu);
    // Returns when a winner is set, the deadline passes or a stop is requested, so a shutdown does
    // not have to sit out the timeout.
    race->cv.wait_until(lock, stop, deadline, [&] { return race->winner != nullptr; });
    // Set in the same locked step that takes the winner: a later dial would otherwise find
    // `winner` empty and store a connection that nobody collects.
    race->over = true;
    client = std::move(race->winner);
    address = race->winner_address;
  }
  if (stop.stop_requested()) return;
  if (client) {
    logger::Info(kTag, "Race won! Connected to %s via %s", peer.name, address);
    finalizeConnection(std::move(client), core::ConnectionType::kDirect, address, peer);
    return;
  }

  logger::Debug(kTag, "Direct connection failed for %s, attempting NAT traversal...", peer.name);
  // Only the direct race exists today; hole punching, reverse connections and relays will add
  // their names to this line as they join.
  logger::Warn(kTag, "All connection methods failed for %s (direct)", peer.name);
  scheduleReconnect(peer.id);
}

// Runs the handshake, records the offers, and only then enters the connection in the table and
// tells the observer, so the observer never hears of a peer whose handshake failed. The slow
// network and database work is done before mu_ is taken.
void Connections::finalizeConnection(std::shared_ptr<p2p::PeerClient> client,
                                     core::ConnectionType type, const std::string& address,
                                     const core::Peer& peer) {
  auto reply = client->Handshake(self_id_, self_name_);
  if (!reply) {
    const std::string cause = reply.error().message();
    logger::Error(kTag, "Handshake failed with %s: %s", peer.name, cause);
    client.reset();
    // The peer refuses a device it has not paired with PERMISSION_DENIED; an identity it cannot
    // verify comes back as UNAUTHENTICATED and is retried.
    if (reply.error().Is(ErrorCode::kPermissionDenied)) {
      // Returning without scheduleReconnect ends the chain of retries. A later peer update or
      // connection request can still start a new race.
      logger::Warn(kTag, "Peer %s rejected us (not paired). Stopping reconnection attempts.",
                   peer.name);
      return;
    }
    scheduleReconnect(peer.id);
    return;
  }
  const auto& offered = reply->shared_folders;
  logger::Info(kTag, "Handshake successful with %s (ID: %s) via %s. Received %d shared folders.",
               reply->peer_name, reply->peer_id, core::ToString(type), offered.size());
  // The back-off starts over only after a completed handshake; a successful dial alone does not
  // reset it.
  resetBackoff(peer.id);

  // Offers are recorded under the id the certificate proved, whatever id the answer names.
  const core::PeerID& peer_id = peer.id;
  const std::string peer_name = reply->peer_name.empty() ? peer.name : reply->peer_name;
  const int64_t now = core::NowUnix();
  // What the peer no longer offers goes at once.
  state::OfferOutcome outcome =
      RecordOffers(db_, stats_, peer_id, peer_name, offered, /*drop_unlisted_since=*/now);
  for (const auto& [id, error] : outcome.failed) {
    logger::Error(kTag, "Failed to store pending share %s: %s", id, error.message());
  }
  if (!outcome.dropped.empty()) {
    if (offered.empty()) {
      logger::Info(kTag, "Cleaned up %d stale pending shares from %s (no longer sharing anything)",
                   outcome.dropped.size(), peer_name);
    } else {
      logger::Info(kTag, "Cleaned up %d stale pending shares from %s", outcome.dropped.size(),
                   peer_name);
    }
  }
  const int inserted = outcome.recorded;
  logger::Debug(kTag, "Inserted %d pending shares from %s", inserted, peer_name);

  std::shared_ptr<p2p::PeerClient> replaced;  // an older connection of the same peer
  std::string updated_host;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      // Shutdown emptied the table while this handshake was under way; it stays empty.
      lock.unlock();
      logger::Info(kTag, "Dropping connection to %s: shutting down", peer.name);
      return;
    }
    if (!address.empty()) {
      const std::string host = HostOfConnectedAddress(address);
      if (auto it = known_peers_.find(peer_id); it != known_peers_.end()) {
        // The host that worked replaces the whole list, so a reconnection does not try the
        // addresses that lost. Later updates can add theirs again.
        it->second.addresses = {host};
        updated_host = host;
      }
    }
    PeerConnection& conn = peers_[peer_id];
    // The old client is held until the lock is released: the observer needs it, and dropping its
    // last reference here would close a connection under mu_.
    replaced = conn.client;
    conn.client = client;
    conn.info = peer;
    conn.connected_at = conn.last_ping = std::chrono::system_clock::now();
    conn.connection_type = type;
  }
  if (!updated_host.empty()) {
    logger::Debug(kTag, "Updated %s addresses to connected address: %s", peer.name, updated_host);
  }
  // The old connection is reported before the new one, so the last thing the observer hears about
  // this peer is that it is connected.
  if (replaced) observer_.OnPeerDisconnected(peer_id, replaced);
  observer_.OnPeerConnected(ConnectedPeer{peer_id, peer.name, client});
}

// ---- The table as the sync scheduler sees it -----------------------------------------------

std::optional<ConnectedPeer> Connections::Connection(const core::PeerID& peer_id) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return std::nullopt;
  return ConnectedPeer{peer_id, it->second.info.name, it->second.client};
}

std::vector<ConnectedPeer> Connections::AllConnections() {
  std::vector<ConnectedPeer> out;
  std::shared_lock lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [peer_id, conn] : peers_) {
    out.push_back(ConnectedPeer{peer_id, conn.info.name, conn.client});
  }
  return out;
}

// The age is tested here because cleanupIncomingPeers runs only at intervals: with an expiry of 60
// s, a record 70 s old can still be in the map but counts as not calling.
bool Connections::IsCalling(const core::PeerID& peer_id) {
  std::shared_lock lock(incoming_mu_);
  auto it = incoming_peers_.find(peer_id);
  return it != incoming_peers_.end() && Clock::now() - it->second < options_.incoming_expiry;
}

// Runs as a task so that the reporter does not execute the observer's callback itself. The task
// keeps a reference to the client, which handleDisconnection compares with the table's entry to
// leave a newer connection alone.
void Connections::ReportBroken(const core::PeerID& peer_id,
                               const std::shared_ptr<p2p::PeerClient>& client) {
  tasks_.Run([this, peer_id, client] { handleDisconnection(peer_id, client); });
}

}  // namespace lorvane::peers
