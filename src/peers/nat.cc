/*
 * Turns a NAT classification into display text; the views point at string literals, so callers may
 * keep them.
 */
#include "peers/nat.h"

namespace lorvane::peers {

std::string_view ToString(NATType type) {
  switch (type) {
    case NATType::kUnknown:
      return "Unknown";
    case NATType::kNone:
      return "None (Public IP)";
    case NATType::kFullCone:
      return "Full Cone";
    case NATType::kRestrictedCone:
      return "Restricted Cone";
    case NATType::kPortRestricted:
      return "Port Restricted";
    case NATType::kSymmetric:
      return "Symmetric";
  }
  // Catches values cast from outside the enumerators.
  return "Unknown";
}

}  // namespace lorvane::peers
