/*
 * Wraps POSIX descriptor, file and directory calls so that a failure comes back as an error naming
 * the operation and the path. Callers open a file into an owning descriptor, then pass the raw
 * number to the read, write and sync functions, which never close it. Reads and writes start again
 * after a signal interrupts them. The write-behind helper shares two offsets between the writer
 * and its thread under one mutex, and borrows its descriptor, which must stay open until the
 * helper is destroyed.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>

namespace lorvane::util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = other.release();
  }
  return *this;
}

Status UniqueFd::Close(std::string_view name) {
  if (fd_ < 0) return OkStatus();
  // Ownership ends before close runs, so even after a failure the destructor cannot close the same
  // number twice.
  const int fd = release();
  // On Linux the descriptor is already gone after EINTR; a retry could close one that another
  // thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close", name);
  return OkStatus();
}

Result<UniqueFd> OpenFile(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", path.string());
  return UniqueFd(fd);
}

Result<size_t> ReadAt(int fd, void* buf, size_t size, int64_t offset,
                      const std::filesystem::path& path) {
  size_t done = 0;
  auto* out = static_cast<char*>(buf);
  while (done < size) {
    ssize_t n =
        ::pread(fd, out + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path.string());
    // End of file ends the loop, so the count returned may be below `size`, down to 0.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> ReadSome(int fd, void* buf, size_t size, const std::filesystem::path& path) {
  while (true) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path.string());
    // A single successful read is enough here: a count below `size` does not mean end of file,
    // only 0 does.
    return static_cast<size_t>(n);
  }
}

Status WriteAt(int fd, std::string_view data, int64_t offset, const std::filesystem::path& path) {
  if (offset < 0) return Error::Invalid("write " + path.string() + ": negative offset");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", path.string());
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

Status WriteAt(int fd, const std::vector<std::string_view>& pieces, int64_t offset,
               const std::filesystem::path& path) {
  if (offset < 0) return Error::Invalid("write " + path.string() + ": negative offset");
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;  // first piece not yet in `iov`
  while (next < pieces.size() || !iov.empty()) {
    while (next < pieces.size() && iov.size() < IOV_MAX) {
      // Empty pieces are left out, so a call always has bytes to write and a result of 0 means no
      // progress.
      if (!pieces[next].empty()) {
        iov.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
      }
      ++next;
    }
    // Reached when all the remaining pieces were empty.
    if (iov.empty()) break;
    ssize_t n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", path.string());
    offset += n;
    if (n == 0) return Error::Unknown("write " + path.string() + ": nothing written");
    // Drop what went out; a piece written in part keeps its rest.
    auto left = static_cast<size_t>(n);
    // With pieces of 3, 5 and 4 bytes and n = 6, the first is done and `left` is 3, so the second
    // keeps its last 2 bytes and the third stays whole.
    size_t done = 0;
    while (done < iov.size() && left >= iov[done].iov_len) left -= iov[done++].iov_len;
    if (done < iov.size() && left > 0) {
      iov[done].iov_base = static_cast<char*>(iov[done].iov_base) + left;
      iov[done].iov_len -= left;
    }
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
  }
  return OkStatus();
}

Status SyncFd(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return Error::FromErrno("sync", path.string());
  return OkStatus();
}

namespace {
// Pages are handed to the disk in steps of this size.
constexpr int64_t kWritebackStep = 8 * 1024 * 1024;
}  // namespace

Writeback::~Writeback() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Writeback::Written(int64_t end) {
  // A file smaller than one step never starts a thread.
  if (end < kWritebackStep) return;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (end <= written_) return;
    written_ = end;
    // Written(9 MiB) starts the thread, which takes 0 to 9 MiB; Written(16 MiB) then adds only 7
    // and wakes nobody, while Written(17 MiB) wakes it for the next 8.
    start = !thread_.joinable();
    // The thread is woken only when a whole step is ready: a wake per piece written would cost
    // a thread switch each.
    if (!start && written_ - started_ < kWritebackStep) return;
  }
  if (start) {
    thread_ = std::thread([this] { run(); });
  } else {
    cv_.notify_one();
  }
}

void Writeback::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return written_ - started_ >= kWritebackStep || closing_; });
    // Closing wins over a waiting range, which is left to the final flush.
    if (closing_) return;
    const int64_t start = started_;
    const int64_t end = written_;
    // Advanced before the lock is dropped, so the next round begins where this range ends,
    // whatever the call below returns.
    started_ = end;
    lock.unlock();
    // May wait while the disk's queue is full; only this thread waits.
    ::sync_file_range(fd_, start, end - start, SYNC_FILE_RANGE_WRITE);
    lock.lock();
  }
}

Status MakeDirectories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return OkStatus();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
  std::filesystem::path current;
  for (const std::filesystem::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    // Saved at once, since the directory check may overwrite errno.
    const int err = errno;
    std::error_code ec;
    if (std::filesystem::is_directory(current, ec)) continue;
    // An existing parent may refuse mkdir (EACCES on "/", EROFS); only a real absence matters.
    return Error::Io(std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category()),
                     "mkdir", current.string());
  }
  return OkStatus();
}

Status SetTimesAndMode(const std::filesystem::path& path, core::Time modified, uint32_t file_mode) {
  Status first;
  const auto since = modified.time_since_epoch();
  // Rounding down keeps the nanoseconds from going negative before the epoch: -0.25 s becomes -1 s
  // plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    first = Error::FromErrno("chtimes", path.string());
  }
  if (file_mode != 0 &&
      ::chmod(path.c_str(), static_cast<mode_t>(file_mode & kPermissionBits)) != 0) {
    // A Status tests true when it holds no error, so a chmod failure never replaces an earlier
    // one.
    if (first) first = Error::FromErrno("chmod", path.string());
  }
  return first;
}

bool Exists(const std::filesystem::path& path) {
  struct stat st {};
  // Failures other than ENOENT, such as EACCES, count as existing: false means the system reported
  // the path absent.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void RemoveQuietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace lorvane::util
