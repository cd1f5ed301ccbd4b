#include "util/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace lorvane::util {
namespace fs = std::filesystem;
namespace {

constexpr size_t kCopyBufferSize = 128 * 1024;

// The cleaned text of a path, without a trailing separator (except for "/").
std::string clean(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

bool strictlyBelow(const std::string& root, const std::string& path) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

bool IsCleanRelativePath(std::string_view path) {
  if (path.empty() || path.size() > PATH_MAX || path.front() == '/' ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > NAME_MAX ||
        part.find(kTempSuffix) != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsConfinedPath(const fs::path& root, std::string_view relative_path) {
  if (root.empty()) return false;
  if (relative_path.empty() || relative_path.find('\0') != std::string_view::npos) return false;
  if (relative_path[0] == '/' || relative_path[0] == '\\') return false;
  // A drive or volume name ("C:", "C:x").
  if (relative_path.size() >= 2 && relative_path[1] == ':') return false;
  // With no absolute start and no ".." component, the joined path can only leave the root by
  // naming the root itself: a path made of nothing but "." components and separators.
  bool names_entry = false;
  size_t start = 0;
  while (start <= relative_path.size()) {
    size_t end = relative_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative_path.size();
    const std::string_view part = relative_path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") names_entry = true;
    start = end + 1;
  }
  return names_entry;
}

bool isPathSafe(const fs::path& root, const fs::path& path) {
  const std::string r = clean(root);
  const std::string p = clean(path);
  return p == r || strictlyBelow(r, p);
}

Result<fs::path> ConfinedPath(const fs::path& root, std::string_view relative_path) {
  const auto refuse = [] { return Error(ErrorCode::kPermissionDenied, "path outside folder"); };
  if (!IsCleanRelativePath(relative_path)) return refuse();
  const std::string root_clean = clean(root);
  // Joined as text: a leading '/' in the relative path must not replace the root.
  const fs::path target = clean(root_clean + "/" + std::string(relative_path));
  if (!isPathSafe(root_clean, target) || target.string() == root_clean) return refuse();

  // Symbolic links: compare where the existing parts really lead.
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root_clean, ec);
  if (ec) return Error::Io(ec, "resolve", root_clean);
  const fs::path real_target = fs::weakly_canonical(target, ec);
  if (ec) return Error::Io(ec, "resolve", target.string());
  if (!strictlyBelow(clean(real_root), clean(real_target))) return refuse();
  return target;
}

namespace {

// A descriptor opened with O_NONBLOCK (so that a FIFO does not block the open), kept only if it
// names a regular file, and then made blocking.
Result<UniqueFd> keepRegularFile(UniqueFd fd, const std::string& name) {
  if (fd.get() < 0) return Error::FromErrno("open", name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno("stat", name);
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorCode::kInvalidArgument, "open " + name + ": not a regular file");
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The kernel's confined open: -1 with errno set on failure.
int openBeneath(int root_fd, const char* relative, uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root_fd, relative, &how, sizeof(how)));
}

}  // namespace

Result<UniqueFd> OpenRegularFile(const fs::path& path) {
  return keepRegularFile(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)),
                         path.string());
}

Result<UniqueFd> OpenConfinedFile(const fs::path& root, std::string_view relative_path,
                                  bool* refused) {
  *refused = true;
  const auto refuse = [] { return Error(ErrorCode::kPermissionDenied, "path outside folder"); };
  if (!IsCleanRelativePath(relative_path)) return refuse();
  const std::string root_clean = clean(root);
  const std::string target = clean(root_clean + "/" + std::string(relative_path));
  if (!strictlyBelow(root_clean, target)) return refuse();

  *refused = false;
  UniqueFd root_fd(::open(root_clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return Error::FromErrno("open", root_clean);
  const char* below = target.c_str() + (root_clean == "/" ? 1 : root_clean.size() + 1);
  UniqueFd fd(openBeneath(root_fd.get(), below, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    // EXDEV and ELOOP: the path takes a symbolic link the confined resolution does not follow;
    // the others: a kernel or sandbox without the call.
    if (err == EXDEV || err == ELOOP || err == ENOSYS || err == EPERM || err == E2BIG ||
        err == EINVAL) {
      auto path = ConfinedPath(root_clean, relative_path);
      if (!path) {
        *refused = true;
        return path.error();
      }
      return OpenRegularFile(*path);
    }
    return Error::FromErrno("open", target);
  }
  return keepRegularFile(std::move(fd), target);
}

Result<UniqueFd> CreateTempFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return Error::FromErrno("open", path.string());
  return fd;
}

Status copyFile(const fs::path& source, const fs::path& destination) {
  auto in = OpenRegularFile(source);
  if (!in) return in.error();
  auto out = CreateTempFile(destination);
  if (!out) return out.error();
  std::unique_ptr<char[]> buf(new char[kCopyBufferSize]);
  for (int64_t offset = 0;;) {
    auto n = ReadSome(in->get(), buf.get(), kCopyBufferSize, source);
    if (!n) return n.error();
    if (*n == 0) break;
    LORVANE_RETURN_IF_ERROR(
        WriteAt(out->get(), std::string_view(buf.get(), *n), offset, destination));
    offset += static_cast<int64_t>(*n);
  }
  if (::fsync(out->get()) != 0) return Error::FromErrno("sync", destination.string());
  if (auto closed = out->Close(); !closed) return closed.error();
  return OkStatus();
}

}  // namespace lorvane::util
