#include "core/peer_state.h"

#include <gtest/gtest.h>

namespace lorvane::core {
namespace {

// The texts are what the API and the discovery server exchange: each parses back to its value.
TEST(PeerStateTest, StatusTextsRoundTripAndOthersAreUnknown) {
  const struct {
    PeerStatus status;
    std::string_view text;
  } cases[] = {{PeerStatus::kOnline, "online"},
               {PeerStatus::kOffline, "offline"},
               {PeerStatus::kConnected, "connected"},
               {PeerStatus::kDisconnected, "disconnected"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToString(c.status), c.text);
    EXPECT_EQ(ParsePeerStatus(c.text), c.status) << c.text;
  }
  for (std::string_view other : {"", "Online", "away", "online "}) {
    EXPECT_EQ(ParsePeerStatus(other), PeerStatus::kUnknown) << other;
  }
  EXPECT_EQ(ToString(PeerStatus::kUnknown), "");
}

TEST(PeerStateTest, ConnectionTypeTexts) {
  EXPECT_EQ(ToString(ConnectionType::kNone), "");
  EXPECT_EQ(ToString(ConnectionType::kDirect), "direct");
  EXPECT_EQ(ToString(ConnectionType::kHolePunch), "holepunch");
  EXPECT_EQ(ToString(ConnectionType::kRelay), "relay");
  EXPECT_EQ(ToString(ConnectionType::kIncoming), "incoming");
}

}  // namespace
}  // namespace lorvane::core
