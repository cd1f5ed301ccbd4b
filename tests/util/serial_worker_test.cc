#include "util/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace lorvane::util {
namespace {

// Stop waits for every item pushed before it, handled in order on the worker's own thread, even
// while the handler is still busy with the first one when Stop is called.
TEST(SerialWorkerTest, StopDrainsEveryItemInOrderOnTheWorkerThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> seen;  // written by the worker only, read after Stop
  std::vector<std::thread::id> threads;
  SerialWorker<int> worker([&](int item) {
    if (item == 0) released.wait();  // holds the worker while the rest is queued
    seen.push_back(item);
    threads.push_back(std::this_thread::get_id());
  });
  for (int i = 0; i < 100; ++i) worker.Push(i);
  std::thread stopper([&] { worker.Stop(); });
  release.set_value();
  stopper.join();

  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }

  // After Stop nothing is dropped: the item is handled on the caller's thread.
  worker.Push(100);
  ASSERT_EQ(seen.size(), 101u);
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
}

TEST(SerialWorkerTest, DestructorDrainsWhatIsPending) {
  std::atomic<int> handled{0};
  {
    SerialWorker<int> worker([&](int) { ++handled; });
  }
  {
    SerialWorker<int> worker([&](int) { ++handled; });
    worker.Push(1);
  }  // the destructor drains
  EXPECT_EQ(handled.load(), 1);
}

// A bounded worker holds its producer back: Push waits while the items queued and not yet
// handled weigh the bound, and the item being handled still counts.
TEST(SerialWorkerTest, PushWaitsWhileTheQueuedWeightReachesTheBound) {
  constexpr size_t kBound = 8;
  std::atomic<size_t> pushed_weight{0};  // weight of the items whose Push has returned
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  size_t handled_weight = 0;  // the worker's own
  size_t worst = 0;
  SerialWorker<size_t> worker(
      [&](size_t weight) {
        if (handled_weight == 0) released.wait();
        // Pushed but not handled: this item and those behind it.
        worst = std::max(worst, pushed_weight.load() - handled_weight);
        handled_weight += weight;
      },
      {.max_queued = kBound, .weigh = [](const size_t& weight) { return weight; }});
  std::thread producer([&] {
    for (size_t weight : {3, 3, 3, 1, 2, 5, 1, 1, 1, 4}) {
      worker.Push(weight);
      pushed_weight += weight;
    }
  });
  // 3+3 fit under the bound; the third 3 must wait for the handler.
  ASSERT_TRUE(testing::WaitUntil([&] { return pushed_weight.load() >= 6; }));
  release.set_value();
  producer.join();
  worker.Stop();
  EXPECT_EQ(handled_weight, 24u);
  // The queued weight stays below the bound plus the last item let in.
  EXPECT_LT(worst, kBound + 5);
  EXPECT_GE(worst, 6u);
}

// A batch worker hands out what has gathered, at most max_batch items, and waits for more for
// the gather window unless the batch is full or a Flush waits.
TEST(SerialWorkerTest, BatchesFillUpAndFlushCutsTheGatheringShort) {
  std::mutex mu;
  std::vector<std::vector<int>> batches;  // guarded by mu
  SerialWorker<int> worker(
      [&](std::vector<int> batch) {
        std::lock_guard lock(mu);
        batches.push_back(std::move(batch));
      },
      {.max_batch = 3, .gather = std::chrono::hours(1)});
  for (int i = 0; i < 7; ++i) worker.Push(i);
  worker.Flush();  // the last item would otherwise wait an hour
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4, 5}, {6}}));
  }
  worker.Flush();  // nothing pending: returns at once
  worker.Push(7);
  worker.Stop();  // also ends the window at once
  std::lock_guard lock(mu);
  EXPECT_EQ(batches.back(), std::vector<int>{7});
}

}  // namespace
}  // namespace lorvane::util
