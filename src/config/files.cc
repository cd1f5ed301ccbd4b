/*
 * Reads whole files and writes them durably, passing failures on as Error values. Both writers
 * work on an open descriptor in the same order: set the mode, write from offset 0, fsync, close,
 * and unlink their own file if one of these steps fails. The replacing writer does this on a
 * temporary sibling and renames it last, so whoever opens the target finds the old content or the
 * new.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/file_io.h"

namespace lorvane::config {
namespace {

namespace fs = std::filesystem;

Error errnoError(int err, std::string_view op, const fs::path& path) {
  return Error::Io(std::error_code(err, std::generic_category()), op, path.string());
}

// Follows symbolic links on the last component, so the linked file is replaced, not the link.
fs::path resolveLinks(fs::path path) {
  // The limit of 40 hops ends a cycle such as a -> b -> a.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A missing path is not a symlink, so a dangling link resolves to the name it points to, which
    // the writer then creates.
    if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    // A relative target counts from the link's own directory: /etc/a/c.json -> ../b.json becomes
    // /etc/a/../b.json.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

void syncDirectory(const fs::path& dir) {
  // The parent of a bare name such as "config.json" is empty, and open would reject an empty path.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename is already visible
  ::close(fd);
}

}  // namespace

Result<std::string> ReadWholeFile(const fs::path& path) {
  auto fd = util::OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  std::string content;
  char buffer[16384];
  while (true) {
    auto n = util::ReadSome(fd->get(), buffer, sizeof buffer, path);
    if (!n) return n.error();
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  return content;
}

Status WriteFileAtomic(const fs::path& path, std::string_view content, mode_t mode) {
  const fs::path target = resolveLinks(path);
  const fs::path dir = target.parent_path();
  // The temporary file must share the target's directory because rename cannot cross file systems.
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with mode 0600, so it is never readable by others before the
  // fchmod below gives it its final mode.
  util::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errnoError(errno, "open", target);

  // The Error is built before this body runs, so unlink cannot disturb the errno it reports.
  auto fail = [&](Error error) -> Status {
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError(errno, "chmod", target));
  if (auto written = util::WriteAt(fd.get(), content, 0, target); !written) {
    return fail(written.error());
  }
  // Data must reach the disk before the rename; otherwise a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return fail(errnoError(errno, "sync", target));
  if (auto closed = fd.Close(target.string()); !closed) return fail(closed.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(errnoError(errno, "rename", target));
  }
  syncDirectory(dir);
  return OkStatus();
}

Status WriteNewFile(const fs::path& path, std::string_view content, mode_t mode) {
  // O_EXCL makes an existing file fail here, before any path that unlinks, so it stays untouched.
  auto opened = util::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!opened) return opened.error();
  util::UniqueFd fd = std::move(*opened);
  auto fail = [&](Error error) -> Status {
    ::unlink(path.c_str());
    return error;
  };
  // The umask trims the mode given to open (0644 under umask 077 becomes 0600); fchmod sets it in
  // full.
  if (::fchmod(fd.get(), mode) != 0) return fail(errnoError(errno, "chmod", path));
  if (auto written = util::WriteAt(fd.get(), content, 0, path); !written) {
    return fail(written.error());
  }
  if (::fsync(fd.get()) != 0) return fail(errnoError(errno, "sync", path));
  if (auto closed = fd.Close(path.string()); !closed) return fail(closed.error());
  return OkStatus();
}

bool IsMissing(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace lorvane::config
