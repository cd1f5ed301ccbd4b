#pragma once

// Small POSIX file helpers: an owned descriptor, positional reads and writes that finish what
// they start, directories, times and permission bits.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace lorvane::util {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Close(); }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now, since a failed close can mean lost data; returns the error of
  // close, if any ("close <name>: <reason>").
  Status Close(std::string_view name = "file");

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; errors read "open <path>: <reason>" (kNotFound for a missing file).
Result<UniqueFd> OpenFile(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads up to `size` bytes at `offset`; a short count means end of file.
Result<size_t> ReadAt(int fd, void* buf, size_t size, int64_t offset,
                      const std::filesystem::path& path);
// Reads up to `size` bytes from the current position; 0 at end of file.
Result<size_t> ReadSome(int fd, void* buf, size_t size, const std::filesystem::path& path);
Status WriteAt(int fd, std::string_view data, int64_t offset, const std::filesystem::path& path);
// Writes `pieces` one after another from `offset`, in as few calls as the system allows.
Status WriteAt(int fd, const std::vector<std::string_view>& pieces, int64_t offset,
               const std::filesystem::path& path);
// Flushes the file's data and size to stable storage.
Status SyncFd(int fd, const std::filesystem::path& path);

// Hands the pages of a file that is being written in order to the disk while the writing goes
// on, from a thread of its own (started once there is enough to hand over), so that neither the
// writer waits for the disk nor the flush at the end finds the whole file still to write. Best
// effort: a file system that cannot do this leaves the work to the flush. One writer thread.
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  ~Writeback();
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;

  // The file now holds what was written up to `end`.
  void Written(int64_t end);

 private:
  void run();
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0;   // guarded by mu_
  int64_t started_ = 0;   // guarded by mu_: handed to the disk up to here
  bool closing_ = false;  // guarded by mu_
  std::thread thread_;
};

// The mode bits a file takes from a peer: read, write and execute for owner, group and others.
// Set-user-id, set-group-id and sticky bits are never taken from a peer.
inline constexpr uint32_t kPermissionBits = 0777;

// Creates `dir` and its missing parents, each with `mode` (before the umask), one level after
// the other from the top, without recursion. Errors read "mkdir <path>: <reason>" for the level
// that failed ("Not a directory" where something other than a directory stands in the way).
Status MakeDirectories(const std::filesystem::path& dir, mode_t mode);

// Sets access and modification time to `modified` and, when `file_mode` is not 0, the
// permission bits (kPermissionBits only). Both are attempted; the first error is returned.
Status SetTimesAndMode(const std::filesystem::path& path, core::Time modified, uint32_t file_mode);

// Whether anything (a file, a directory, a dangling link) lies at `path`.
bool Exists(const std::filesystem::path& path);

// Unlinks `path` if it is there, for clean-up after a failure that is already being reported:
// a file that cannot be removed adds nothing to that error.
void RemoveQuietly(const std::filesystem::path& path);

}  // namespace lorvane::util
