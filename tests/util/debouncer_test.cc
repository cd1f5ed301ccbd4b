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
}

}  // namespace
}  // namespace lorvane::util
