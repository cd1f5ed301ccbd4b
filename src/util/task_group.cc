/*
 * Starts one thread per task and keeps it in a list until it is joined; two further functions wait
 * in a way that a stop token cuts short. A thread marks its own entry done under the mutex as its
 * last step. Run and Close move entries out under the same mutex and join them after releasing it,
 * since joining an unfinished thread while holding it would deadlock.
 */
#include "util/task_group.h"

#include <condition_variable>
#include <exception>

#include "logger/logger.h"

namespace lorvane::util {

void TaskGroup::Run(std::function<void(std::stop_token)> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    // List nodes keep their address through inserts and splices, so the thread can hold a
    // reference to its slot even after Close has moved it.
    Task& slot = tasks_.emplace_back();
    slot.thread = std::jthread([this, &slot, task = std::move(task), stop = stop_.get_token()] {
      try {
        task(stop);
      } catch (const std::exception& e) {
        logger::Error(category_, "Background task failed: %s", e.what());
      } catch (...) {
        logger::Error(category_, "Background task failed");
      }
      std::lock_guard done_lock(mu_);
      slot.done = true;
    });
  }
  // These threads have set `done` and are about to return, so joining them is quick.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::RequestStop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  stop_.request_stop();
}

void TaskGroup::Close() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.splice(all.end(), tasks_);
  }
  stop_.request_stop();
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void RunEvery(std::stop_token stop, std::chrono::milliseconds period, bool tick_first,
              const std::function<void()>& tick) {
  if (tick_first && !stop.stop_requested()) tick();
  // Ticks are measured from the start, so a slow tick does not push the later ones back.
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop.stop_requested()) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    tick();
    // With a 10 s period and a 25 s tick begun at 10 s, next becomes 20 s when it is already 35 s,
    // so overdue ticks run back to back.
    next += period;
  }
}

}  // namespace lorvane::util
