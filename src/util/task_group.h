#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace lorvane::util {

// Runs fire-and-forget work on threads of its own. Each task gets a stop token that fires when
// the group closes; Close (and the destructor) then joins whatever still runs. Finished threads
// are reaped on the next Run. An exception escaping a task is logged under `category` and the
// process goes on. Thread-safe.
class TaskGroup {
 public:
  explicit TaskGroup(std::string category = "SYS") : category_(std::move(category)) {}
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once; after Close the task is dropped.
  void Run(std::function<void(std::stop_token)> task);
  void Run(std::function<void()> task) {
    Run([t = std::move(task)](std::stop_token) { t(); });
  }
  // Asks every task to stop without waiting for them; later Runs are dropped.
  void RequestStop();
  // Asks every task to stop and waits for all of them; later Runs are dropped.
  void Close();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;  // guarded by TaskGroup::mu_
  };
  const std::string category_;
  std::stop_source stop_;
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

// Runs `tick` every `period` until `stop` fires; a stop request ends the wait at once. With
// `tick_first`, the first tick runs immediately.
void RunEvery(std::stop_token stop, std::chrono::milliseconds period, bool tick_first,
              const std::function<void()>& tick);

// Sleeps for `d` unless `stop` fires first; returns false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace lorvane::util
