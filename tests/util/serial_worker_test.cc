#include "util/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace lorvane::util
