/*
 * Checks that a full queue refuses new items instead of evicting old ones, and that a push, a stop
 * request or a close ends a Pop.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace lorvane::core {
namespace {

TEST(BoundedQueueTest, FullQueueDropsNewItemsAndKeepsOrder) {
  BoundedQueue<int> q(3);
  for (int i = 0; i < 5; ++i) q.TryPush(i);
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.TryPop(), 0);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, PopWakesOnPushStopAndClose) {
  BoundedQueue<int> q(1);
  std::jthread producer([&] { q.TryPush(7); });
  EXPECT_EQ(q.Pop(), 7);

  std::stop_source stop;
  // The request may come before or during the Pop; with the queue empty, both must give nullopt.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);

  q.TryPush(1);
  q.Close();
  EXPECT_EQ(q.Pop(), 1);  // items left are still delivered after close
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.TryPush(2));
}

}  // namespace
}  // namespace lorvane::core
