#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "indexing/scanner.h"
#include "util/debouncer.h"
#include "util/task_group.h"

namespace lorvane::indexing {

// Intervals of a watcher; the defaults are the production values.
struct WatcherOptions {
  // Quiet time a path needs after its last notification before it is handled.
  std::chrono::milliseconds debounce_delay{50};
  // Grace period during which a removed path may reappear before its tombstone is written.
  std::chrono::milliseconds pending_delete_delay{100};
  // Quiet time a folder needs after its last change before OnChange is called.
  std::chrono::milliseconds sync_cooldown{1000};
  // How often folders are checked for an elapsed sync cooldown.
  std::chrono::milliseconds cooldown_tick{50};
};

// True when `path` is `root` or lies below it, comparing cleaned, lower-cased texts and
// requiring a separator after the root (so /a/Sync2/x is not below /a/Sync).
bool PathInFolder(std::string_view root, std::string_view path);

// Turns inotify notifications for every synced folder into index updates (through the scanner)
// and, once a folder has been quiet for a while, into one OnChange call for it. Bursts of
// notifications are coalesced per path; a removal waits for a grace period during which the
// path may reappear (save by replace). One watch per directory; directories skipped by the
// folder's watcher rules are not watched. A lost-events overflow rescans every folder.
//
// All public operations may be called from any thread. `scanner` must outlive the watcher. The
// destructor stops and joins every thread the watcher started, including running scans.
class Watcher {
 public:
  using ChangeCallback = std::function<void(const core::FolderID& folder_id)>;

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Sets the OnChange callback, called on the watcher's cooldown thread one folder at a time;
  // it must return quickly. Without one, elapsed cooldowns are only logged.
  void SetOnChange(ChangeCallback on_change);

  // Registers the folder, loads its watcher rules and watches every directory of its tree that
  // the rules do not skip. Directories that cannot be read or watched are logged and skipped;
  // the error returned is that of the root itself.
  Status AddFolder(const core::Folder& folder);

  // Forgets the folder: its paths are no longer handled, its queued deletions and sync request
  // are dropped, and the directories of its tree that no other folder covers are no longer
  // watched. An unknown id does nothing.
  void RemoveFolder(const core::FolderID& folder_id);

  // Starts the event pump and the three timed processors, and returns at once. Later calls do
  // nothing.
  void Run();

  // Stops notifications: the event pump ends and later watches fail. The timed processors keep
  // working off what was already noticed until the watcher is destroyed.
  void Close();

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher(Scanner& scanner, WatcherOptions options);
  class Notifier;

  struct FolderEntry {
    core::Folder folder;
    std::string match_key;              // cleaned, lower-cased root
    std::vector<std::string> patterns;  // watcher rule set; empty means none
    // The node's configuration directory, when it lies inside the folder: never watched.
    std::optional<std::string> private_rel;
  };
  struct PendingDelete {
    core::FolderID folder_id;
    std::string rel_path;
    bool is_dir = false;  // only for the log line
  };
  Watcher(Scanner& scanner, std::unique_ptr<Notifier> notifier, WatcherOptions options);

  // Watches `dir` and every directory below it that the folder's rules do not skip; with
  // `index`, also indexes every entry from `dir` down that the rules do not skip. A stop request
  // ends the walk early.
  Status watchTree(const FolderEntry& entry, const std::string& dir, bool index,
                   std::stop_token stop = {});
  void indexEntry(const FolderEntry& entry, const std::string& path);
  bool lookupFolder(std::string_view path, FolderEntry* out) const;
  bool shouldIgnore(const FolderEntry& entry, const std::string& path) const;
  void loadIgnorePatterns(FolderEntry& entry) const;

  void eventPump(std::stop_token stop);
  void queueEvent(const std::string& path);
  void handleOverflow();
  void rescanAll(std::stop_token stop);
  bool rescanAgain(bool* finished);
  void processDebounced();
  // `noticed`: when the path's last event arrived.
  void handleEventPath(const std::string& path, std::chrono::steady_clock::time_point noticed);
  void processPendingDeletes();
  // The folder's quiet time runs from `noticed`, or from its later notifications.
  void scheduleSync(const core::FolderID& folder_id, std::chrono::steady_clock::time_point noticed =
                                                         std::chrono::steady_clock::now());
  void processSyncCooldown();
  // Runs `fn` on a thread of its own, joined at the latest by the destructor.

  // Lets a periodic loop sleep while it has nothing to do: Notify when work is queued.
  class Wakeup {
   public:
    void Notify();
    // When `idle`, waits for Notify (or stop); then waits `period` (or stop).
    void Wait(std::stop_token stop, std::chrono::milliseconds period, bool idle);

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool notified_ = false;  // guarded by mu_
  };
  template <typename Idle, typename Tick>
  void runWhileBusy(std::stop_token stop, std::chrono::milliseconds period, const char* name,
                    Wakeup& wakeup, Idle idle, Tick tick);

  Scanner& scanner_;
  const WatcherOptions options_;
  const std::unique_ptr<Notifier> notifier_;

  mutable std::shared_mutex folders_mu_;
  std::map<std::string, FolderEntry> folders_;  // by exact LocalPath; guarded by folders_mu_

  Wakeup debounce_wakeup_, delete_wakeup_, cooldown_wakeup_;

  std::mutex debounce_mu_;
  // Absolute paths with events, handled once quiet for debounce_delay, with the time of their
  // last event; guarded by debounce_mu_.
  util::Debouncer<std::string, std::chrono::steady_clock::time_point> pending_events_{
      options_.debounce_delay};

  std::mutex pending_delete_mu_;
  // Absolute paths gone from disk, given a tombstone once gone for pending_delete_delay (each
  // new event restarts the wait); guarded by pending_delete_mu_.
  util::Debouncer<std::string, PendingDelete> pending_deletes_{options_.pending_delete_delay};

  std::mutex sync_cooldown_mu_;
  // Folders with changes, synced once quiet for sync_cooldown since the last notification of a
  // change (the time of re-indexing a large file counts towards it); guarded by
  // sync_cooldown_mu_.
  util::Debouncer<core::FolderID> pending_sync_{options_.sync_cooldown};

  std::mutex on_change_mu_;
  ChangeCallback on_change_;  // guarded by on_change_mu_

  std::mutex rescan_mu_;
  bool rescan_running_ = false;  // guarded by rescan_mu_
  bool rescan_again_ = false;    // guarded by rescan_mu_

  util::TaskGroup tasks_{"WATCHER"};  // rescans and per-path work started by events

  std::mutex run_mu_;     // serialises Run, Close and the destructor
  bool running_ = false;  // guarded by run_mu_
  std::jthread pump_thread_;
  std::jthread debounce_thread_;
  std::jthread delete_thread_;
  std::jthread cooldown_thread_;
};

// Creates the watcher with its inotify instance (whose error is returned as is). Call
// SetOnChange and Run, then AddFolder for every folder.
Result<std::unique_ptr<Watcher>> NewWatcher(Scanner& scanner, WatcherOptions options = {});

}  // namespace lorvane::indexing
