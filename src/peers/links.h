#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "p2p/client.h"

namespace lorvane::peers {

// A peer this node has an outgoing connection to. Holding the client keeps the connection's
// channel alive for the holder; the connection table may drop it meanwhile.
struct ConnectedPeer {
  core::PeerID id;
  std::string name;
  std::shared_ptr<p2p::PeerClient> client;
};

// What the sync scheduler asks of the connection side.
class PeerLinks {
 public:
  virtual ~PeerLinks() = default;
  // The peer's current connection; none when it is not connected.
  virtual std::optional<ConnectedPeer> Connection(const core::PeerID& peer_id) = 0;
  // Every current connection.
  virtual std::vector<ConnectedPeer> AllConnections() = 0;
  // Whether the peer holds a connection of its own to this node: it has called this node's
  // server recently.
  virtual bool IsCalling(const core::PeerID& peer_id) = 0;
  // The connection `client` of the peer has failed; it is dropped and the peer reconnected,
  // unless a newer connection has replaced it meanwhile.
  virtual void ReportBroken(const core::PeerID& peer_id,
                            const std::shared_ptr<p2p::PeerClient>& client) = 0;
};

// What the connection side tells the sync scheduler. Called without any lock of the connection
// side held.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // A connection has entered the table (replacing any older one of the same peer).
  virtual void OnPeerConnected(const ConnectedPeer& peer) = 0;
  // The connection `client` of the peer has left the table.
  virtual void OnPeerDisconnected(const core::PeerID& peer_id,
                                  const std::shared_ptr<p2p::PeerClient>& client) = 0;
};

}  // namespace lorvane::peers
