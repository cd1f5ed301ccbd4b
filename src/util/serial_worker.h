#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace lorvane::util {

// Hands items to `handle` one at a time, in the order they were pushed, on one thread of its own
// that starts with the first item. Stop (and the destructor) lets the worker finish every item
// pushed before it, then joins the thread; items pushed after Stop are handled at once on the
// caller's thread, so none is ever dropped. Push and Stop are safe from any thread; `handle` runs
// without the queue's lock held.
template <typename T>
class SerialWorker {
 public:
  explicit SerialWorker(std::function<void(T)> handle) : handle_(std::move(handle)) {}
  ~SerialWorker() { Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Push(T item) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        items_.push_back(std::move(item));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_one();
        return;
      }
    }
    handle_(std::move(item));
  }

  // Waits until every item pushed so far is handled and the thread has ended.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread.swap(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !items_.empty() || stopped_; });
      if (items_.empty()) return;
      T item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      handle_(std::move(item));
      lock.lock();
    }
  }

  const std::function<void(T)> handle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;   // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;    // started under mu_
};

}  // namespace lorvane::util
