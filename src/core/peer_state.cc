/*
 * Maps peer states and connection types to their text names, and status names back to values.
 * Parsing compares against the printed names, so the two directions cannot drift apart.
 */
#include "core/peer_state.h"

namespace lorvane::core {

std::string_view ToString(PeerStatus status) {
  switch (status) {
    case PeerStatus::kUnknown:
      return "";
    case PeerStatus::kOnline:
      return "online";
    case PeerStatus::kOffline:
      return "offline";
    case PeerStatus::kConnected:
      return "connected";
    case PeerStatus::kDisconnected:
      return "disconnected";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "";
}

std::string_view ToString(ConnectionType type) {
  switch (type) {
    case ConnectionType::kNone:
      return "";
    case ConnectionType::kDirect:
      return "direct";
    case ConnectionType::kHolePunch:
      return "holepunch";
    case ConnectionType::kRelay:
      return "relay";
    case ConnectionType::kIncoming:
      return "incoming";
  }
  return "";
}

PeerStatus ParsePeerStatus(std::string_view text) {
  // A new status must be added to this list too, or its name parses as kUnknown. Matching is
  // exact: "Online" is unknown.
  for (PeerStatus s : {PeerStatus::kOnline, PeerStatus::kOffline, PeerStatus::kConnected,
                       PeerStatus::kDisconnected}) {
    if (text == ToString(s)) return s;
  }
  return PeerStatus::kUnknown;
}

}  // namespace lorvane::core
