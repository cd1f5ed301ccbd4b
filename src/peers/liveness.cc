// Health of outgoing connections, reconnection with back-off, calling peers, address freshness,
// unpairing, share notifications, the peer list and shutdown.

#include <grpcpp/channel.h>

#include <set>

#include "core/time_format.h"
#include "logger/logger.h"
#include "peers/addresses.h"
#include "peers/connections.h"
#include "state/folders.h"

namespace lorvane::peers {
namespace {

constexpr char kLivenessTag[] = "NET_MGR";

const char* StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

// Works on a copy of the table, so no lock is held while the channels are asked and
// handleDisconnection can take mu_ itself. The copied entries hold references, so a client dropped
// from the table meanwhile stays valid for the loop.
void Connections::checkConnectionHealth() {
  std::vector<std::pair<core::PeerID, PeerConnection>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.assign(peers_.begin(), peers_.end());
  }
  for (auto& [peer_id, conn] : snapshot) {
    // `false` asks for the state without starting a connection attempt, so an idle channel stays
    // idle and passes as healthy.
    const grpc_connectivity_state state = conn.client->channel()->GetState(false);
    if (state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      logger::Warn("KEEPALIVE", "Peer %s connection unhealthy (%s), removing", conn.info.name,
                   StateName(state));
      handleDisconnection(peer_id, conn.client);
      continue;
    }
    std::unique_lock lock(mu_);
    // The entry may have been removed or replaced since the copy, and a newer connection must not
    // get the time of this check. No message goes to the peer: last_ping is the time of the last
    // check passed.
    if (auto it = peers_.find(peer_id); it != peers_.end() && it->second.client == conn.client) {
      it->second.last_ping = std::chrono::system_clock::now();
    }
  }
}

// Leaves the peer's description in known_peers_, because the reconnection dials from it.
// RemovePeer is the way to forget the peer as well.
void Connections::handleDisconnection(const core::PeerID& peer_id,
                                      const std::shared_ptr<p2p::PeerClient>& only_if) {
  std::shared_ptr<p2p::PeerClient> removed;
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(peer_id);
    // A connection that has already been replaced by a newer one is not this caller's to drop.
    if (it != peers_.end() && (!only_if || it->second.client == only_if)) {
      // Moving the client out keeps it alive for the observer and lets the connection close after
      // mu_ is released.
      removed = std::move(it->second.client);
      peers_.erase(it);
    }
  }
  // When two callers report the same failure, the second finds nothing here and stops, so there is
  // one notification and one reconnection.
  if (!removed) return;
  observer_.OnPeerDisconnected(peer_id, removed);
  logger::Warn(kLivenessTag, "Disconnected from peer %s, scheduling reconnect", peer_id);
  scheduleReconnect(peer_id);
}

void Connections::scheduleReconnect(const core::PeerID& peer_id) {
  int attempt = 0;
  {
    std::lock_guard lock(reconnect_mu_);
    if (shutting_down_) return;
    // The count is read before it is raised, and the last delay repeats once the list is used up:
    // with delays of 1, 5 and 30 s, successive attempts wait 1, 5, 30 and 30 s. It keeps growing
    // until resetBackoff erases it.
    attempt = reconnect_backoff_[peer_id]++;
  }
  const auto& delays = options_.reconnect_delays;
  // The empty list is handled apart because size() - 1 would wrap around and the index would fall
  // outside the list.
  const milliseconds delay =
      delays.empty() ? milliseconds(0)
                     : delays[std::min<size_t>(static_cast<size_t>(attempt), delays.size() - 1)];
  logger::Debug("RECONNECT", "Will attempt to reconnect to %s in %s (attempt %d)", peer_id,
                core::FormatDuration(delay), attempt + 1);
  tasks_.Run([this, peer_id, delay](std::stop_token stop) {
    if (!util::SleepFor(stop, delay)) return;
    std::optional<core::Peer> known;
    bool connected = false;
    {
      // The state is read after the wait, because the peer may have connected, started calling or
      // been removed while the task slept.
      std::shared_lock lock(mu_);
      if (auto it = known_peers_.find(peer_id); it != known_peers_.end()) known = it->second;
      connected = peers_.contains(peer_id);
    }
    bool calling = false;
    {
      std::shared_lock lock(incoming_mu_);
      calling = incoming_peers_.contains(peer_id);
    }
    // Without a description there is nothing to dial, which is how RemovePeer ends a pending
    // reconnection. A peer that is connected or calling already has a link to this node.
    if (!known || connected || calling) return;
    logger::Debug("RECONNECT", "Attempting reconnection to %s", peer_id);
    raceAndConnect(*known, stop);
  });
}

void Connections::resetBackoff(const core::PeerID& peer_id) {
  std::lock_guard lock(reconnect_mu_);
  reconnect_backoff_.erase(peer_id);
}

void Connections::updateAddressFreshness(const std::vector<std::string>& addresses) {
  std::lock_guard lock(address_mu_);
  const auto now = Clock::now();
  for (const std::string& a : addresses) address_last_seen_[a] = now;
}

// Expires the time stamps first, then rebuilds each peer's list from the addresses that still have
// one. The first block releases address_mu_ before mu_ is taken, since the two may be nested only
// with mu_ outside.
void Connections::cleanupStaleAddresses() {
  {
    std::lock_guard lock(address_mu_);
    const auto limit = Clock::now() - options_.address_expiry;
    std::erase_if(address_last_seen_, [&](const auto& entry) { return entry.second < limit; });
  }
  std::unique_lock lock(mu_);
  for (auto& [peer_id, peer] : known_peers_) {
    std::vector<std::string> fresh;
    {
      std::lock_guard address_lock(address_mu_);
      for (const std::string& a : peer.addresses) {
        if (address_last_seen_.contains(a)) fresh.push_back(a);
      }
    }
    // With [a, b] and a stamp for b alone, the list becomes [b]. With a stamp for neither it stays
    // [a, b], so that the peer can still be dialled.
    if (!fresh.empty()) peer.addresses = std::move(fresh);
  }
}

void Connections::cleanupIncomingPeers() {
  std::vector<core::PeerID> removed;
  {
    std::unique_lock lock(incoming_mu_);
    const auto limit = Clock::now() - options_.incoming_expiry;
    for (auto it = incoming_peers_.begin(); it != incoming_peers_.end();) {
      if (it->second < limit) {
        removed.push_back(it->first);
        it = incoming_peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const core::PeerID& peer_id : removed) {
    logger::Info(kLivenessTag, "Removing stale incoming peer %s (inactive for >%s)", peer_id,
                 core::FormatDuration(options_.incoming_expiry));
  }
}

// Takes incoming_mu_ and mu_ one after the other, not nested, so the lock order is kept. For a
// known peer the host it called from replaces the address list, unless remote_host is empty. An
// unknown peer gets a description of its own, which a later reconnection can dial from.
void Connections::MarkPeerActive(const core::PeerID& peer_id, const std::string& peer_name,
                                 const std::string& remote_host) {
  size_t incoming = 0;
  bool updated = false;
  {
    std::unique_lock lock(incoming_mu_);
    incoming_peers_[peer_id] = Clock::now();
    incoming = incoming_peers_.size();
  }
  {
    std::unique_lock lock(mu_);
    if (auto it = known_peers_.find(peer_id); it != known_peers_.end()) {
      if (!remote_host.empty()) {
        it->second.addresses = {remote_host};
        updated = true;
      }
      it->second.status = core::PeerStatus::kConnected;
    } else {
      core::Peer peer;
      peer.id = peer_id;
      peer.name = peer_name;
      peer.status = core::PeerStatus::kConnected;
      if (!remote_host.empty()) peer.addresses = {remote_host};
      known_peers_[peer_id] = std::move(peer);
    }
  }
  if (updated) {
    logger::Debug(kLivenessTag, "Updated peer %s address to actual connected IP: %s", peer_id,
                  remote_host);
  }
  logger::Info(kLivenessTag, "MarkPeerActive: %s (%s) active. Remote: %s. Incoming map size: %d",
               peer_name, peer_id, remote_host, incoming);
}

// Adds a record where there is none, and leaves the peer's description alone.
void Connections::KeepAlivePeer(const core::PeerID& peer_id) {
  std::unique_lock lock(incoming_mu_);
  incoming_peers_[peer_id] = Clock::now();
}

void Connections::ClearPeerActive(const core::PeerID& peer_id) {
  std::unique_lock lock(incoming_mu_);
  incoming_peers_.erase(peer_id);
}

// Starts from the stored devices, overlays what known_peers_ says about them, and last applies the
// live links, which outrank both. A peer known only from updates, with no stored device, is not
// listed.
std::vector<core::Peer> Connections::GetPeers() {
  // The stored devices and their folders are read before the lock: no lock is held across a
  // database call. A failed read shortens the list.
  std::map<core::PeerID, std::vector<core::SharedFolderInfo>> folders;
  if (auto read = state::FolderStore(db_).SharedFoldersByPeer()) {
    folders = std::move(read).value();
  } else {
    logger::Error(kLivenessTag, "GetPeers: Failed to read shared folders: %s",
                  read.error().message());
  }
  std::vector<core::Peer> result;
  auto devices = db_.ListDevices();
  if (!devices) {
    logger::Error(kLivenessTag, "GetPeers: Failed to read devices: %s", devices.error().message());
  } else {
    for (state::DB::Device& device : *devices) {
      if (device.peer_id == self_id_) continue;
      core::Peer peer;
      peer.id = std::move(device.peer_id);
      peer.name = std::move(device.name);
      peer.status = core::PeerStatus::kDisconnected;
      peer.is_paired = true;
      if (auto it = folders.find(peer.id); it != folders.end()) peer.shared_folders = it->second;
      result.push_back(std::move(peer));
    }
  }
  std::shared_lock lock(mu_);
  for (core::Peer& peer : result) {
    if (auto it = known_peers_.find(peer.id); it != known_peers_.end()) {
      peer.addresses = it->second.addresses;
      peer.public_addr = it->second.public_addr;
      if (it->second.status != core::PeerStatus::kUnknown) peer.status = it->second.status;
    }
  }
  std::vector<core::PeerID> incoming_active;
  {
    // Taken while mu_ is still held, in the class's lock order, so no outgoing connection can come
    // or go while the two tables are compared.
    std::shared_lock incoming_lock(incoming_mu_);
    for (core::Peer& peer : result) {
      const auto conn = peers_.find(peer.id);
      const bool incoming = incoming_peers_.contains(peer.id);
      if (conn != peers_.end() || incoming) {
        peer.status = core::PeerStatus::kConnected;
        // For a peer linked both ways the outgoing connection's type is shown; kIncoming is left
        // for peers that only call in.
        peer.connection_type =
            conn != peers_.end() ? conn->second.connection_type : core::ConnectionType::kIncoming;
      }
      if (incoming) incoming_active.push_back(peer.id);
    }
  }
  lock.unlock();
  for (const core::PeerID& peer_id : incoming_active) {
    logger::Debug(kLivenessTag, "GetPeers: Peer %s is INCOMING active.", peer_id);
  }
  return result;
}

// The folder's data is read on the caller's thread and only the call to the peer runs as a task,
// so the caller does not wait for the network.
void Connections::NotifyPeerOfPendingShare(const core::PeerID& peer_id,
                                           const core::FolderID& folder_id) {
  std::shared_ptr<p2p::PeerClient> client;
  std::string peer_name;
  {
    std::shared_lock lock(mu_);
    if (auto it = peers_.find(peer_id); it != peers_.end()) {
      client = it->second.client;
      peer_name = it->second.info.name;
    }
  }
  if (!client) {
    logger::Debug("SHARE", "Peer %s not connected, they will see the share when they connect",
                  peer_id);
    return;
  }
  logger::Info("SHARE", "Sending immediate share notification to peer %s", peer_id);
  p2p::OfferedFolder folder;
  folder.folder_id = folder_id;
  auto stored = db_.GetFolder(folder_id);
  if (stored) folder.label = stored->label;
  // If the folder itself could not be read, its error is carried into `summary`, so the one check
  // below handles both failures.
  auto summary =
      stored ? db_.GetFolderSummary(folder_id) : Result<state::DB::FolderSummary>(stored.error());
  if (!summary) {
    logger::Error("SHARE", "Failed to get folder info: %s", summary.error().message());
    return;
  }
  folder.file_count = summary->file_count;
  folder.total_size = summary->total_size;
  // The task holds its own reference to the client, so the client outlives its removal from the
  // table until the call returns.
  tasks_.Run([this, client, peer_id, peer_name, folder] {
    auto answered =
        client->NotifyPendingShare(self_id_, self_name_, folder, options_.notify_timeout);
    if (!answered) {
      logger::Error("SHARE", "Error calling NotifyPendingShare on peer %s: %s", peer_id,
                    answered.error().message());
    } else if (*answered) {
      logger::Info("SHARE", "Successfully notified peer %s about folder '%s'", peer_name,
                   folder.label);
    } else {
      logger::Warn("SHARE", "Peer %s failed to process share notification", peer_name);
    }
  });
}

// Blocks the caller for the length of the call, which gets unpair_timeout as its limit. The table
// is left unchanged; dropping the connection is RemovePeer's part.
Status Connections::UnpairPeer(const core::PeerID& peer_id) {
  std::shared_ptr<p2p::PeerClient> client;
  {
    std::shared_lock lock(mu_);
    auto it = peers_.find(peer_id);
    if (it == peers_.end()) return Error::Unknown("peer not connected");
    client = it->second.client;
  }
  auto answered = client->Unpair(self_id_, options_.unpair_timeout);
  if (!answered) return answered.error().Wrap("failed to send unpair request");
  return OkStatus();
}

// Connection and description go in one locked step, so a sleeping reconnection wakes to find
// neither and ends. handleDisconnection is not used here because it would schedule a new
// reconnection.
void Connections::RemovePeer(const core::PeerID& peer_id) {
  std::shared_ptr<p2p::PeerClient> removed;
  {
    std::unique_lock lock(mu_);
    if (auto it = peers_.find(peer_id); it != peers_.end()) {
      removed = std::move(it->second.client);
      peers_.erase(it);
    }
    known_peers_.erase(peer_id);
  }
  if (removed) observer_.OnPeerDisconnected(peer_id, removed);
  {
    std::unique_lock lock(incoming_mu_);
    incoming_peers_.erase(peer_id);
  }
  logger::Info(kLivenessTag, "Removed peer %s from all tracking", peer_id);
}

void Connections::Shutdown() {
  {
    std::lock_guard lock(reconnect_mu_);
    // Only the first call goes on. With the flag set before anything is closed, scheduleReconnect
    // refuses the reconnections that failing connections would ask for.
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  logger::Info("SHUTDOWN", "Initiating graceful shutdown...");
  tasks_.RequestStop();
  std::map<core::PeerID, PeerConnection> closing;
  {
    std::unique_lock lock(mu_);
    // Emptying the table and setting closed_ in one locked step leaves no gap: a connection that
    // finalizeConnection stored before is closed below, and one that arrives later sees closed_
    // and is dropped.
    closing.swap(peers_);
    closed_ = true;
  }
  // The loop runs over the swapped-out map, so no lock is held while clients are cancelled and the
  // observer is called.
  for (const auto& [peer_id, conn] : closing) {
    logger::Info("SHUTDOWN", "Closing connection to %s", peer_id);
    // Syncs and transfers under way over it end now; only their temporary files remain.
    if (conn.client) conn.client->Cancel();
    observer_.OnPeerDisconnected(peer_id, conn.client);
  }
  logger::Info("SHUTDOWN", "Graceful shutdown complete");
}

}  // namespace lorvane::peers
