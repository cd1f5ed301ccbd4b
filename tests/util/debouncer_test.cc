#include "util/debouncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace lorvane::util {
namespace {

using namespace std::chrono_literals;

// A key fires only after a quiet period; a Touch in between restarts it, and a fired key is
// forgotten until touched again.
TEST(DebouncerTest, KeysFireOnceQuietAndEachTouchRestartsTheWait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  Debouncer<std::string> d(100ms);
  EXPECT_TRUE(d.empty());
  d.Touch("a", t0);
  d.Touch("b", t0 + 50ms);
  d.Touch("a", t0 + 80ms);  // restarts "a"

  EXPECT_TRUE(d.TakeDue(t0 + 100ms).empty());
  EXPECT_EQ(d.TakeDue(t0 + 150ms), std::vector<std::string>{"b"});
  EXPECT_EQ(d.TakeDue(t0 + 180ms), std::vector<std::string>{"a"});
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(d.TakeDue(t0 + 1h).empty());

  d.Touch("c", t0);
  d.Touch("e", t0);
  d.Erase("c");
  EXPECT_EQ(d.TakeDue(t0 + 1h), std::vector<std::string>{"e"});

  // A Touch stamped with an earlier time (a change noticed before slow work on it ended) counts
  // from that time, and never shortens the wait a later Touch started.
  d.Touch("f", t0 + 10ms);
  EXPECT_EQ(d.Remaining("f", t0 + 60ms), 50ms);
  d.Touch("f", t0 + 40ms);
  d.Touch("f", t0);  // stamped before both
  EXPECT_EQ(d.Remaining("f", t0 + 60ms), 80ms);
  EXPECT_TRUE(d.TakeDue(t0 + 139ms).empty());
  EXPECT_EQ(d.TakeDue(t0 + 140ms), std::vector<std::string>{"f"});
}

// Throttling: the first Touch fires at once, Touches inside the period gather into one firing at
// its end, and a firing made elsewhere (Fired) starts a new period.
TEST(DebouncerTest, ThrottleFiresAtOnceThenOncePerPeriod) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  Debouncer<std::string> d(100ms, DebounceMode::kThrottle);
  struct Step {
    std::chrono::milliseconds at;
    Touched want;
    std::chrono::milliseconds remaining;  // until the due firing, after the Touch
  };
  const Step steps[] = {
      {0ms, Touched::kFireNow, 0ms},      // first touch: leading edge
      {30ms, Touched::kFireLater, 70ms},  // inside the period: due at its end
      {60ms, Touched::kDue, 40ms},        // joins the firing already due
      {250ms, Touched::kDue, 0ms},        // still due until someone fires it
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(d.Touch("a", t0 + step.at), step.want);
    EXPECT_EQ(d.Remaining("a", t0 + step.at), step.remaining);
  }
  EXPECT_FALSE(d.empty());
  EXPECT_EQ(d.TakeDue(t0 + 260ms), std::vector<std::string>{"a"});  // recorded as fired
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(d.FiredWithin("a", 10ms, t0 + 265ms));
  EXPECT_EQ(d.Touch("a", t0 + 300ms), Touched::kFireLater);
  d.Fired("a", t0 + 310ms);  // the trailing firing ran
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.Touch("a", t0 + 410ms), Touched::kFireNow);
  EXPECT_FALSE(d.FiredWithin("b", 1h, t0 + 410ms));
}

// A key can carry a value: the latest Touch's value comes out with it, and EraseIf drops keys by
// their value.
TEST(DebouncerTest, ValuesTravelWithTheirKeys) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  Debouncer<std::string, int> d(100ms);
  EXPECT_EQ(d.Touch("a", 1, t0), Touched::kFireLater);
  EXPECT_EQ(d.Touch("a", 2, t0 + 10ms), Touched::kDue);
  d.Touch("b", 3, t0);
  d.Touch("c", 4, t0);
  d.EraseIf([](const std::string&, int value) { return value == 3; });
  EXPECT_TRUE(d.Erase("c"));
  EXPECT_FALSE(d.Erase("c"));
  using Due = std::pair<std::string, int>;
  EXPECT_TRUE(d.TakeDue(t0 + 100ms).empty());
  EXPECT_EQ(d.TakeDue(t0 + 110ms), (std::vector<Due>{{"a", 2}}));
  EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace lorvane::util
