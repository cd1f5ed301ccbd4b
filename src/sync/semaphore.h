#pragma once

#include <condition_variable>
#include <mutex>

namespace lorvane::sync {

// A counting semaphore whose capacity is chosen at run time (at least 1). The peer manager owns
// one per peer and hands it to every engine of that peer, so the download limit holds across
// folders and simultaneous plans. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(int capacity) : capacity_(capacity < 1 ? 1 : capacity), free_(capacity_) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one unit, waiting while all are taken.
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  int capacity() const { return capacity_; }

 private:
  const int capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

}  // namespace lorvane::sync
