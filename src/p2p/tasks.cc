/*
 * Runs each task on its own thread and keeps the thread in a list until a later Run or Close joins
 * it, always outside the lock, since a finishing task needs that lock to mark itself done.
 */
#include "p2p/tasks.h"

#include <exception>

#include "logger/logger.h"

namespace lorvane::p2p {

void TaskGroup::Run(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto& slot = tasks_.emplace_back();
    // The reference stays valid because list nodes do not move, even when spliced into another
    // list.
    slot.thread = std::thread([this, &slot, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        logger::Error("P2P", "Background task failed: %s", e.what());
      } catch (...) {
        logger::Error("P2P", "Background task failed");
      }
      std::lock_guard done_lock(mu_);
      slot.done = true;
    });
  }
  // These threads have set `done` and are about to return, so joining them is quick.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Close() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all) {
    // An entry whose thread failed to start has nothing to join.
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace lorvane::p2p
