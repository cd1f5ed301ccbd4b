#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;

Error errnoError(int err, std::string_view op, const fs::path& path) {
  return Error::Io(std::error_code(err, std::generic_category()), op, path.string());
}

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error, since a failed close can mean lost data.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view content, const fs::path& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "write", path);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Follows symbolic links on the last component, so the linked file is replaced, not the link.
fs::path resolveLinks(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename is already visible
  ::close(fd);
}

}  // namespace

Status MakeDirectories(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return OkStatus();
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(current, ec)) continue;
      return errnoError(ENOTDIR, "mkdir", current);
    }
    // An existing parent may refuse mkdir (EACCES on "/", EROFS); only a real absence matters.
    std::error_code ec;
    if (fs::is_directory(current, ec)) continue;
    return errnoError(err, "mkdir", current);
  }
  return OkStatus();
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errnoError(errno, "open", path);
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Status WriteFileAtomic(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path target = resolveLinks(path);
  const fs::path dir = target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with mode 0600, so it is never readable by others before the
  // fchmod below gives it its final mode.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errnoError(errno, "open", target);

  auto fail = [&](Error error) -> Status {
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError(errno, "chmod", target));
  if (auto written = writeAll(fd.get(), content, target); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(errnoError(errno, "sync", target));
  if (fd.Close() != 0) return fail(errnoError(errno, "close", target));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(errnoError(errno, "rename", target));
  }
  syncDirectory(dir);
  return OkStatus();
}

Status WriteNewFile(const fs::path& path, std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return errnoError(errno, "open", path);
  auto fail = [&](Error error) -> Status {
    ::unlink(path.c_str());
    return error;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError(errno, "chmod", path));
  if (auto written = writeAll(fd.get(), content, path); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(errnoError(errno, "sync", path));
  if (fd.Close() != 0) return fail(errnoError(errno, "close", path));
  return OkStatus();
}

bool IsMissing(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace lorvane::config
