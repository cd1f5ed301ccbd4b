#pragma once

#include <string>
#include <string_view>

namespace lorvane::peers {

// How this node's address looks from outside, as address discovery classifies it. The numbers
// are stable; kRestrictedCone and kPortRestricted are never produced by the coarse check.
enum class NATType {
  kUnknown = 0,
  kNone = 1,  // the public address is the local one
  kFullCone = 2,
  kRestrictedCone = 3,
  kPortRestricted = 4,
  kSymmetric = 5,
};

// "Unknown", "None (Public IP)", "Full Cone", "Restricted Cone", "Port Restricted",
// "Symmetric"; "Unknown" for any other value.
std::string_view ToString(NATType type);

// What the peer manager knows of this node's outside view.
struct NATInfo {
  std::string public_addr;           // ip:port, "" until discovered
  std::string nat_type = "Unknown";  // the type's name
};

}  // namespace lorvane::peers
