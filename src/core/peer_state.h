#pragma once

#include <string_view>

namespace lorvane::core {

// Where a peer stands, as the discovery server and the LAN report it ("online", "offline") and as
// the dashboard shows a paired device ("connected", "disconnected"). kUnknown has no text.
enum class PeerStatus { kUnknown, kOnline, kOffline, kConnected, kDisconnected };

// How this node reaches a connected peer: a connection it dialled ("direct", "holepunch",
// "relay") or one the peer made ("incoming"). kNone (no connection) has no text.
enum class ConnectionType { kNone, kDirect, kHolePunch, kRelay, kIncoming };

// The texts the API, the live channel and the log lines use.
std::string_view ToString(PeerStatus status);
std::string_view ToString(ConnectionType type);

// The status a text names; kUnknown for any other text.
PeerStatus ParsePeerStatus(std::string_view text);

}  // namespace lorvane::core
