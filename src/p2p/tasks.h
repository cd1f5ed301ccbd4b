#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace lorvane::p2p {

// Runs fire-and-forget work on threads of its own and joins whatever still runs when it is
// closed or destroyed. Finished threads are reaped on the next Run. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` at once; after Close the task is dropped.
  void Run(std::function<void()> task);
  // Waits for every task started so far; later Runs are dropped.
  void Close();

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by TaskGroup::mu_
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace lorvane::p2p
