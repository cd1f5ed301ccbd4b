#include "core/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace lorvane::core {
namespace {

// The short form the diagnostic and log lines use for every duration.
TEST(FormatDurationTest, ShortFormOfDiagnosticLines) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1s, "1s"},
      {30s, "30s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {250us, "250\u00b5s"},
      {7ns, "7ns"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {3603s, "1h0m3s"},
      {312500ms, "5m12.5s"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Runs the body with the process time zone set to `tz`, then restores it.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TimeZoneTest, FormatsLocalTimeWithOffsetOrZ) {
  const core::Time t = core::FromUnixSeconds(1741352709) + std::chrono::nanoseconds(120000000);
  SetZone("UTC");
  EXPECT_EQ(FormatRFC3339(t), "2025-03-07T13:05:09Z");
  EXPECT_EQ(FormatRFC3339(t, true), "2025-03-07T13:05:09.12Z");
  EXPECT_EQ(FormatDiagnosticTime(t), "2025/03/07 13:05:09");
  SetZone("CET-1");
  EXPECT_EQ(FormatRFC3339(t), "2025-03-07T14:05:09+01:00");
  SetZone("EST+5");
  EXPECT_EQ(FormatRFC3339(core::FromUnixSeconds(1741352709), true), "2025-03-07T08:05:09-05:00");
}

}  // namespace
}  // namespace lorvane::core
