#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lorvane::util {

// Hands items to a handler in the order they were pushed, on one thread of its own that starts
// with the first item: one item at a time, or in batches of what has gathered. Stop (and the
// destructor) lets the worker finish every item pushed before it, then joins the thread; items
// pushed after Stop are handled at once on the caller's thread, so none is ever dropped. Push,
// Flush and Stop are safe from any thread; the handler runs without the queue's lock held.
template <typename T>
class SerialWorker {
 public:
  struct Options {
    // With a bound, Push waits while the items queued and not yet handled weigh `max_queued` or
    // more, so a fast producer cannot run ahead of the handler without limit. Each item weighs
    // `weigh(item)`, or 1 when `weigh` is empty; 0 means no bound.
    size_t max_queued = 0;
    std::function<size_t(const T&)> weigh{};
    // A batch is what has gathered when the worker takes it, at most `max_batch` items. With a
    // `gather` window the worker first waits that long after a batch's first item, unless
    // `max_batch` items are queued, a Flush waits or the worker stops.
    size_t max_batch = 1;
    std::chrono::milliseconds gather{0};
  };

  explicit SerialWorker(std::function<void(T)> handle, Options options = {})
      : SerialWorker(
            [handle = std::move(handle)](std::vector<T> batch) {
              for (T& item : batch) handle(std::move(item));
            },
            std::move(options)) {}
  SerialWorker(std::function<void(std::vector<T>)> handle_batch, Options options)
      : handle_(std::move(handle_batch)), options_(std::move(options)) {
    if (options_.max_batch == 0) options_.max_batch = 1;
  }
  ~SerialWorker() { Stop(); }
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void Push(T item) {
    const size_t weight = weigh(item);
    {
      std::unique_lock lock(mu_);
      if (options_.max_queued > 0) {
        space_cv_.wait(lock, [&] { return queued_weight_ < options_.max_queued || stopped_; });
      }
      if (!stopped_) {
        items_.push_back(std::move(item));
        queued_weight_ += weight;
        ++pushed_;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        // A worker gathering a batch sleeps until the batch is full: items in between need not
        // wake it.
        if (items_.size() == 1 || items_.size() >= options_.max_batch) work_cv_.notify_one();
        return;
      }
    }
    std::vector<T> alone;
    alone.push_back(std::move(item));
    handle_(std::move(alone));
  }

  // Returns once every item pushed before the call has been handled.
  void Flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = pushed_;
    flush_target_ = std::max(flush_target_, target);
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return handled_ >= target; });
  }

  // Waits until every item pushed so far is handled and the thread has ended.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      thread.swap(thread_);
    }
    work_cv_.notify_all();
    space_cv_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  size_t weigh(const T& item) const { return options_.weigh ? options_.weigh(item) : 1; }

  void run() {
    std::unique_lock lock(mu_);
    std::vector<T> batch;
    while (true) {
      work_cv_.wait(lock, [&] { return !items_.empty() || stopped_; });
      if (items_.empty()) return;  // stopped with nothing left
      if (options_.gather.count() > 0) {
        work_cv_.wait_for(lock, options_.gather, [&] {
          return stopped_ || items_.size() >= options_.max_batch || flush_target_ > handled_;
        });
      }
      batch.clear();
      size_t weight = 0;
      while (!items_.empty() && batch.size() < options_.max_batch) {
        weight += weigh(items_.front());
        batch.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      const size_t count = batch.size();
      lock.unlock();
      handle_(std::move(batch));
      lock.lock();
      // The weight is freed only once handled, so the bound covers the item in the handler too.
      queued_weight_ -= weight;
      handled_ += count;
      space_cv_.notify_all();
      done_cv_.notify_all();
    }
  }

  const std::function<void(std::vector<T>)> handle_;
  Options options_;
  std::mutex mu_;
  std::condition_variable work_cv_;   // items queued, a flush or a stop
  std::condition_variable space_cv_;  // queued weight went down, or a stop
  std::condition_variable done_cv_;   // items handled
  std::deque<T> items_;               // guarded by mu_
  size_t queued_weight_ = 0;          // weight of items pushed and not yet handled; guarded
  uint64_t pushed_ = 0;               // items ever queued; guarded by mu_
  uint64_t handled_ = 0;              // items ever handled by the worker; guarded by mu_
  uint64_t flush_target_ = 0;         // pushed_ as a waiting Flush saw it; guarded by mu_
  bool stopped_ = false;              // guarded by mu_
  std::thread thread_;                // started under mu_
};

}  // namespace lorvane::util
