#include "indexing/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "indexing/ignore.h"
#include "logger/logger.h"

namespace lorvane::indexing {
namespace {

namespace fs = std::filesystem;

constexpr char kWatcherTag[] = "WATCHER";

// Everything that can change what a directory holds. Events about a watched directory itself
// (chmod, removal) are also reported by its parent's watch under its name, which is the form
// the handling needs; the root has no watched parent and is never indexed.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_EXCL_UNLINK;

Error ErrnoError(std::string_view op, int err) {
  return Error::Io(std::error_code(err, std::generic_category())).Wrap(op);
}

// Cleaned, lower-cased form of a root or event path: "." and ".." resolved lexically, repeated
// and trailing separators dropped, ASCII letters folded.
std::string MatchKey(std::string_view path) {
  std::string key = fs::path(path).lexically_normal().generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return key;
}

bool KeyInFolder(const std::string& root_key, const std::string& path_key) {
  if (path_key.size() < root_key.size()) return false;
  if (path_key.compare(0, root_key.size(), root_key) != 0) return false;
  if (path_key.size() == root_key.size()) return true;
  return root_key.back() == '/' || path_key[root_key.size()] == '/';
}

std::string ToSlash(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

void Watcher::Wakeup::Notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

void Watcher::Wakeup::Wait(std::stop_token stop, std::chrono::milliseconds period, bool idle) {
  std::unique_lock lock(mu_);
  if (idle) cv_.wait(lock, stop, [&] { return notified_; });
  notified_ = false;
  cv_.wait_for(lock, stop, period, [] { return false; });
}

// Runs `tick` every `period` while `idle` says there is work, and sleeps until woken while there
// is none; a stop request ends the wait at once. A failure in one tick is logged and the loop
// goes on.
template <typename Idle, typename Tick>
void Watcher::runWhileBusy(std::stop_token stop, std::chrono::milliseconds period, const char* name,
                           Wakeup& wakeup, Idle idle, Tick tick) {
  while (!stop.stop_requested()) {
    wakeup.Wait(stop, period, idle());
    if (stop.stop_requested()) return;
    try {
      tick();
    } catch (const std::exception& e) {
      logger::Error(kWatcherTag, "Unexpected failure in %s: %s", name, e.what());
    }
  }
}

bool PathInFolder(std::string_view root, std::string_view path) {
  return KeyInFolder(MatchKey(root), MatchKey(path));
}

// ---------------------------------------------------------------------------------------------
// The inotify instance: one watch per directory, a map from watch descriptor to the directory's
// path, and a pump that turns raw events into absolute paths.

class Watcher::Notifier {
 public:
  static Result<std::unique_ptr<Notifier>> Open() {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return ErrnoError("inotify_init1", errno);
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      int err = errno;
      ::close(fd);
      return ErrnoError("eventfd", err);
    }
    return std::unique_ptr<Notifier>(new Notifier(fd, wake));
  }

  ~Notifier() {
    CloseFd();
    ::close(wake_fd_);
  }

  // Watches one directory (not its sub-directories).
  Status Add(const std::string& dir) {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return Error(ErrorCode::kCancelled, "inotify instance is closed");
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) return ErrnoError("inotify_add_watch " + dir, errno);
    // Watching an inode again returns its descriptor; it is now known under this path.
    paths_[wd] = dir;
    return OkStatus();
  }

  // Stops watching every directory for which `drop` is true.
  template <typename Drop>
  void ForgetIf(Drop drop) {
    std::lock_guard lock(mu_);
    forgetIfLocked(drop);
  }

  // Stops the pump at its next wake-up; later Add calls fail.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Wake();
  }

  // Releases the instance and every watch. Only after the pump has ended.
  void CloseFd() {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    paths_.clear();
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  // Delivers each event's absolute path to `on_event`, a lost-events overflow to `on_overflow`
  // and a read failure to `on_error`, until Close, a stop request or a read failure.
  template <typename OnEvent, typename OnOverflow, typename OnError>
  void Pump(std::stop_token stop, OnEvent on_event, OnOverflow on_overflow, OnError on_error) {
    std::stop_callback wake_on_stop(stop, [this] { Wake(); });
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = fd_;
    }
    // The descriptor stays open until CloseFd, which runs only after this loop has ended.
    alignas(inotify_event) char buf[64 * 1024];
    while (!stop.stop_requested() && !isClosed()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        on_error(ErrnoError("poll", errno).message());
        return;
      }
      if (fds[1].revents != 0) {
        uint64_t drained;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof(drained));
        continue;  // the loop condition decides whether this was Close or a stop request
      }
      if ((fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents != 0) {
          on_error("inotify descriptor failed");
          return;
        }
        continue;
      }
      ssize_t len = ::read(fd, buf, sizeof(buf));
      if (len < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        on_error(ErrnoError("read", errno).message());
        return;
      }
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          on_overflow();
          continue;
        }
        std::string path;
        if (!translate(*ev, &path)) continue;
        on_event(path);
      }
    }
  }

 private:
  Notifier(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The absolute path an event is about, or false when it needs no handling.
  bool translate(const inotify_event& ev, std::string* path) {
    std::lock_guard lock(mu_);
    auto it = paths_.find(ev.wd);
    if (it == paths_.end()) return false;
    if ((ev.mask & IN_IGNORED) != 0) {
      paths_.erase(it);
      return false;
    }
    const char* name = ev.len > 0 ? ev.name : "";
    if (name[0] == '\0') {
      // The watched directory moved: its descriptor and those below it now name stale paths.
      // Drop them; the new location is watched again when its arrival is handled.
      if ((ev.mask & IN_MOVE_SELF) != 0) forgetTreeLocked(it->second);
      return false;
    }
    *path = it->second + "/" + name;
    return true;
  }

  void forgetTreeLocked(std::string dir) {  // a copy: the map entry it came from is erased
    const std::string prefix = dir + "/";
    forgetIfLocked([&](const std::string& watched) {
      return watched == dir || watched.compare(0, prefix.size(), prefix) == 0;
    });
  }

  template <typename Drop>
  void forgetIfLocked(Drop drop) {
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (drop(it->second)) {
        if (fd_ >= 0) ::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  int fd_;                                      // guarded by mu_ (written only by CloseFd)
  const int wake_fd_;                           // eventfd: Close and stop requests
  bool closed_ = false;                         // guarded by mu_
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> directory; guarded by mu_
};

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Watcher>> NewWatcher(Scanner& scanner, WatcherOptions options) {
  auto notifier = Watcher::Notifier::Open();
  if (!notifier) return notifier.error();
  return std::unique_ptr<Watcher>(new Watcher(scanner, std::move(notifier).value(), options));
}

Watcher::Watcher(Scanner& scanner, std::unique_ptr<Notifier> notifier, WatcherOptions options)
    : scanner_(scanner), options_(options), notifier_(std::move(notifier)) {}

Watcher::~Watcher() {
  Close();
  // The timed processors may still start tasks; stop them before the tasks are joined.
  for (std::jthread* t : {&debounce_thread_, &delete_thread_, &cooldown_thread_}) {
    t->request_stop();
    if (t->joinable()) t->join();
  }
  tasks_.Close();
}

void Watcher::SetOnChange(ChangeCallback on_change) {
  std::lock_guard lock(on_change_mu_);
  on_change_ = std::move(on_change);
}

void Watcher::Run() {
  std::lock_guard lock(run_mu_);
  if (running_) return;
  running_ = true;
  pump_thread_ = std::jthread([this](std::stop_token stop) { eventPump(stop); });
  debounce_thread_ = std::jthread([this](std::stop_token stop) {
    runWhileBusy(
        stop, options_.debounce_delay, "debounce", debounce_wakeup_,
        [this] {
          std::lock_guard lock(debounce_mu_);
          return pending_events_.empty();
        },
        [this] { processDebounced(); });
  });
  delete_thread_ = std::jthread([this](std::stop_token stop) {
    runWhileBusy(
        stop, options_.pending_delete_delay, "pending deletes", delete_wakeup_,
        [this] {
          std::lock_guard lock(pending_delete_mu_);
          return pending_deletes_.empty();
        },
        [this] { processPendingDeletes(); });
  });
  cooldown_thread_ = std::jthread([this](std::stop_token stop) {
    runWhileBusy(
        stop, options_.cooldown_tick, "sync cooldown", cooldown_wakeup_,
        [this] {
          std::lock_guard lock(sync_cooldown_mu_);
          return pending_sync_.empty();
        },
        [this] { processSyncCooldown(); });
  });
}

void Watcher::Close() {
  std::lock_guard lock(run_mu_);
  notifier_->Close();
  if (pump_thread_.joinable() && pump_thread_.get_id() != std::this_thread::get_id()) {
    pump_thread_.request_stop();
    pump_thread_.join();
  }
  if (!pump_thread_.joinable()) notifier_->CloseFd();
}

// --- Folders and rules ---

void Watcher::loadIgnorePatterns(FolderEntry& entry) const {
  const std::string& root = entry.folder.local_path;
  if (auto patterns = ReadIgnoreFile(root)) {
    entry.patterns = std::move(*patterns);
    logger::Info(kWatcherTag, "Loaded %d ignore patterns from .lorvaneignore for %s",
                 static_cast<int>(entry.patterns.size()), root);
  } else {
    entry.patterns = WatcherDefaultPatterns();
    logger::Debug(kWatcherTag, "Using default ignore patterns for %s", root);
  }
}

bool Watcher::shouldIgnore(const FolderEntry& entry, const std::string& path) const {
  if (entry.private_rel) {
    auto rel = getRelativePath(entry.folder.local_path, path);
    if (rel && IsPrivatePath(*rel == "." ? "" : *rel, *entry.private_rel)) return true;
  }
  return WatcherShouldIgnore(entry.folder.local_path, path, entry.patterns);
}

Status Watcher::AddFolder(const core::Folder& folder) {
  logger::Info(kWatcherTag, "Adding folder to watcher (recursive): %s", folder.local_path);
  FolderEntry entry;
  entry.folder = folder;
  entry.match_key = MatchKey(folder.local_path);
  entry.private_rel = scanner_.PrivateDirOf(folder);
  loadIgnorePatterns(entry);
  {
    std::unique_lock lock(folders_mu_);
    folders_[folder.local_path] = entry;
  }
  return watchTree(entry, folder.local_path, /*index=*/false);
}

void Watcher::RemoveFolder(const core::FolderID& folder_id) {
  std::string root_key;
  std::vector<std::string> kept_keys;  // roots of the remaining folders
  {
    std::unique_lock lock(folders_mu_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second.folder.id == folder_id) {
        root_key = it->second.match_key;
        it = folders_.erase(it);
      } else {
        kept_keys.push_back(it->second.match_key);
        ++it;
      }
    }
  }
  if (root_key.empty()) return;
  logger::Info(kWatcherTag, "Removed folder %s from watcher", folder_id);
  // A directory of the tree stays watched when another folder contains it: an enclosing folder,
  // or one nested inside the removed one.
  notifier_->ForgetIf([&](const std::string& dir) {
    const std::string key = MatchKey(dir);
    if (!KeyInFolder(root_key, key)) return false;
    return std::none_of(kept_keys.begin(), kept_keys.end(),
                        [&](const std::string& kept) { return KeyInFolder(kept, key); });
  });
  {
    std::lock_guard lock(pending_delete_mu_);
    pending_deletes_.EraseIf([&](const std::string&, const PendingDelete& pending) {
      return pending.folder_id == folder_id;
    });
  }
  std::lock_guard lock(sync_cooldown_mu_);
  pending_sync_.Erase(folder_id);
}

Status Watcher::watchTree(const FolderEntry& entry, const std::string& dir, bool index,
                          std::stop_token stop) {
  // The start directory is looked at through a symbolic link (a folder root may be one); below
  // it links are not followed, so a link cannot make the walk leave the folder or loop.
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::is_directory(st)) {
    Error err = ec ? Error::Io(ec, "stat", dir)
                   : Error(ErrorCode::kInvalidArgument, dir + " is not a directory");
    logger::Debug(kWatcherTag, "Skipping path with error: %s (%s)", dir, err.message());
    return err;
  }
  Status root_status;
  std::vector<std::string> stack{dir};
  while (!stack.empty() && !stop.stop_requested()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    if (shouldIgnore(entry, current)) {
      logger::Debug(kWatcherTag, "Skipping ignored directory: %s", current);
      continue;
    }
    if (Status added = notifier_->Add(current); !added) {
      logger::Error(kWatcherTag, "Error watching directory %s: %s", current,
                    added.error().message());
      if (current == dir) root_status = added.error();
    }
    // Watched before it is listed: whatever appears in it from now on raises an event.
    if (index) indexEntry(entry, current);
    fs::directory_iterator it(current, ec);
    if (ec) {
      logger::Debug(kWatcherTag, "Skipping path with error: %s (%s)", current, ec.message());
      if (current == dir) root_status = Error::Io(ec, "open", current);
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      bool is_dir = it->is_directory(entry_ec) && !it->is_symlink(entry_ec);
      if (entry_ec) {
        logger::Debug(kWatcherTag, "Skipping path with error: %s (%s)", it->path().string(),
                      entry_ec.message());
        continue;
      }
      std::string child = it->path().string();
      if (is_dir) {
        stack.push_back(std::move(child));
      } else if (index && !shouldIgnore(entry, child)) {
        indexEntry(entry, child);
      }
    }
    if (ec) logger::Debug(kWatcherTag, "Skipping path with error: %s (%s)", current, ec.message());
  }
  return root_status;
}

// Indexes one entry met by a tree walk, as a full scan would see it (links not followed).
void Watcher::indexEntry(const FolderEntry& entry, const std::string& path) {
  Result<std::string> rel = getRelativePath(entry.folder.local_path, path);
  if (!rel) return;
  std::string rel_path = ToSlash(*rel);
  if (rel_path == "." || rel_path.empty()) return;  // the root is never indexed
  Result<FileInfo> info = StatPath(path, /*follow_symlinks=*/false);
  if (!info) {
    logger::Debug(kWatcherTag, "Skipping path with error: %s (%s)", path, info.error().message());
    return;
  }
  (void)scanner_.updateFileIndexIfNeeded(rel_path, *info, entry.folder);
}

bool Watcher::lookupFolder(std::string_view path, FolderEntry* out) const {
  std::string key = MatchKey(path);
  std::shared_lock lock(folders_mu_);
  const FolderEntry* best = nullptr;
  for (const auto& [root, entry] : folders_) {
    // Nested folders: the innermost root owns the path.
    if (KeyInFolder(entry.match_key, key) &&
        (best == nullptr || entry.match_key.size() > best->match_key.size())) {
      best = &entry;
    }
  }
  if (best == nullptr) return false;
  *out = *best;
  return true;
}

// --- Event pump ---

void Watcher::eventPump(std::stop_token stop) {
  notifier_->Pump(
      stop, [this](const std::string& path) { queueEvent(path); }, [this] { handleOverflow(); },
      [](const std::string& error) { logger::Error(kWatcherTag, "inotify error: %s", error); });
}

void Watcher::queueEvent(const std::string& path) {
  {
    std::lock_guard lock(debounce_mu_);
    const auto now = std::chrono::steady_clock::now();
    pending_events_.Touch(path, now, now);
  }
  debounce_wakeup_.Notify();
}

// The kernel dropped events: any change since the last one seen may be missing from the index,
// and new directories may have gone unwatched. Re-watch and rescan every folder.
void Watcher::handleOverflow() {
  logger::Error(kWatcherTag, "inotify error: %s",
                "event queue overflow, change notifications were lost");
  {
    std::lock_guard lock(rescan_mu_);
    if (rescan_running_) {
      rescan_again_ = true;  // the running rescan goes round once more
      return;
    }
    rescan_running_ = true;
  }
  tasks_.Run([this](std::stop_token stop) { rescanAll(stop); });
}

void Watcher::rescanAll(std::stop_token stop) {
  bool finished = false;
  // On a stop or a failure, a later overflow must still be able to start a rescan.
  struct Release {
    Watcher* w;
    const bool& finished;
    ~Release() {
      if (finished) return;
      std::lock_guard lock(w->rescan_mu_);
      w->rescan_running_ = false;
      w->rescan_again_ = false;
    }
  } release{this, finished};
  do {
    std::vector<FolderEntry> entries;
    {
      std::shared_lock lock(folders_mu_);
      for (const auto& [root, entry] : folders_) entries.push_back(entry);
    }
    for (const FolderEntry& entry : entries) {
      if (stop.stop_requested()) return;
      logger::Info(kWatcherTag, "Rescanning folder after lost notifications: %s",
                   entry.folder.local_path);
      (void)watchTree(entry, entry.folder.local_path, /*index=*/false, stop);
      ScanResult result = scanner_.ScanFolder(entry.folder);
      if (result.ok()) scheduleSync(entry.folder.id);
    }
  } while (!stop.stop_requested() && rescanAgain(&finished));
}

// Whether another overflow arrived during the rescan; if not, the rescan ends in the same
// critical section, so an overflow arriving now starts a new one.
bool Watcher::rescanAgain(bool* finished) {
  std::lock_guard lock(rescan_mu_);
  if (rescan_again_) {
    rescan_again_ = false;
    return true;
  }
  rescan_running_ = false;
  *finished = true;
  return false;
}

// --- Debounce ---

void Watcher::processDebounced() {
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> ready;
  {
    std::lock_guard lock(debounce_mu_);
    ready = pending_events_.TakeDue();
  }
  for (const auto& [path, noticed] : ready) handleEventPath(path, noticed);
}

void Watcher::handleEventPath(const std::string& path,
                              std::chrono::steady_clock::time_point noticed) {
  FolderEntry entry;
  if (!lookupFolder(path, &entry)) {
    logger::Debug(kWatcherTag, "Ignoring event for path not in any folder: %s", path);
    return;
  }
  if (shouldIgnore(entry, path)) return;
  const core::Folder& folder = entry.folder;

  Result<FileInfo> info = StatPath(path, /*follow_symlinks=*/true);
  if (!info && info.error().Is(ErrorCode::kNotFound)) {
    Result<std::string> rel = getRelativePath(folder.local_path, path);
    if (!rel) {
      logger::Error(kWatcherTag, "Failed to get relative path for deletion %s: %s", path,
                    rel.error().message());
      return;
    }
    std::string rel_path = ToSlash(*rel);
    if (rel_path == "." || rel_path.empty()) return;  // the root is never indexed
    std::string name = fs::path(rel_path).filename().string();
    bool is_dir = rel_path.find('/') != std::string::npos || name.find('.') == std::string::npos;
    {
      std::lock_guard lock(pending_delete_mu_);
      pending_deletes_.Touch(path, PendingDelete{folder.id, rel_path, is_dir});
    }
    delete_wakeup_.Notify();
    logger::Debug(kWatcherTag, "Path removed, queuing potential deletion: %s", rel_path);
    return;
  }
  if (!info) return;

  bool cancelled;
  {
    std::lock_guard lock(pending_delete_mu_);
    cancelled = pending_deletes_.Erase(path);
  }
  if (cancelled)
    logger::Debug(kWatcherTag, "Cancelled pending deletion (path reappeared): %s", path);

  if (info->is_directory) {
    if (MatchKey(path) == entry.match_key) return;  // the root itself
    if (Status added = notifier_->Add(path); !added) {
      logger::Error(kWatcherTag, "Error adding new directory to watch: %s",
                    added.error().message());
    }
    tasks_.Run([this, path, entry](std::stop_token stop) {
      logger::Info(kWatcherTag, "Scanning new directory: %s", path);
      // A tree created or moved in arrives as one event for its top directory. Everything
      // below it is watched and indexed under the folder's rules, so a skipped directory
      // stays unwatched, an ignored file stays out of the index, and nothing written inside
      // the tree afterwards goes unnoticed.
      (void)watchTree(entry, path, /*index=*/true, stop);
      if (stop.stop_requested()) return;
      scheduleSync(entry.folder.id);
    });
    return;
  }

  Result<std::string> rel = getRelativePath(folder.local_path, path);
  if (!rel) {
    logger::Error(kWatcherTag, "Failed to get relative path for %s: %s", path,
                  rel.error().message());
    return;
  }
  std::string rel_path = ToSlash(*rel);
  (void)scanner_.updateFileIndexIfNeeded(rel_path, *info, folder);
  logger::Debug(kWatcherTag, "File changed: %s", rel_path);
  // The time spent hashing a large file counts towards the folder's quiet time.
  scheduleSync(folder.id, noticed);
}

// --- Pending deletions ---

void Watcher::processPendingDeletes() {
  std::vector<std::pair<std::string, PendingDelete>> due;
  {
    std::lock_guard lock(pending_delete_mu_);
    due = pending_deletes_.TakeDue();
  }
  for (const auto& [path, pending] : due) {
    // A path that is back on disk gets no tombstone even if its reappearance has not been
    // handled yet: a tombstone would travel to peers and delete their copy.
    if (StatPath(path, /*follow_symlinks=*/true)) {
      logger::Debug(kWatcherTag, "Deletion not committed, path exists again: %s", path);
      continue;
    }
    scanner_.markAsDeleted(pending.folder_id, pending.rel_path);
    logger::Info(kWatcherTag, "Committed deletion after grace period: %s (dir=%s)",
                 pending.rel_path, pending.is_dir ? "true" : "false");
    scheduleSync(pending.folder_id);
  }
}

// --- Sync requests ---

void Watcher::scheduleSync(const core::FolderID& folder_id,
                           std::chrono::steady_clock::time_point noticed) {
  {
    std::lock_guard lock(sync_cooldown_mu_);
    pending_sync_.Touch(folder_id, noticed);
  }
  cooldown_wakeup_.Notify();
}

void Watcher::processSyncCooldown() {
  std::vector<core::FolderID> due;
  {
    std::lock_guard lock(sync_cooldown_mu_);
    due = pending_sync_.TakeDue();
  }
  if (due.empty()) return;
  ChangeCallback on_change;
  {
    std::lock_guard lock(on_change_mu_);
    on_change = on_change_;
  }
  for (const core::FolderID& folder_id : due) {
    logger::Info(kWatcherTag, "Sync cooldown elapsed for folder %s, triggering sync", folder_id);
    if (on_change) on_change(folder_id);
  }
}

}  // namespace lorvane::indexing
