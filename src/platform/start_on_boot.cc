/*
 * Turns starting at logon on or off by writing or deleting one desktop entry in the user's
 * autostart directory. The one-argument SetStartOnBoot gathers the paths from the environment and
 * /proc, then passes them to the overload that does the work. Enabling builds the entry's text
 * around the escaped executable path and puts it in place through a temporary file and a rename.
 * No state is held between calls; the entry on disk is the whole setting.
 */
#include "platform/start_on_boot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace lorvane::platform {
namespace {

// Quotes one argument of an Exec line: inside double quotes, '"', '`', '$' and '\' take a
// backslash. The desktop-file string escaping then doubles every backslash once more, and a
// literal '%' (a field code introducer) is written as "%%".
std::string QuoteExecArgument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass must run on the finished quoted text, so that it also doubles the backslashes
  // added above: a$b%c becomes "a\$b%c" and then "a\\$b%%c", and one literal backslash ends up as
  // four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// Fills a sibling ".tmp" file and renames it over `path`, so a reader finds either the old entry
// or the complete new one. Sharing the directory keeps both names on one file system, as rename
// requires. A failure after the open removes the temporary file and leaves `path` untouched.
Status WriteFileAtomically(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::FromErrno("open", tmp.string());
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before the cleanup calls, which may overwrite errno.
      Error err = Error::FromErrno("write", tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    // A write may take fewer bytes than asked; the loop resumes at the first unwritten one.
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    Error err = Error::FromErrno("close", tmp.string());
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno("rename", path.string());
    ::unlink(tmp.c_str());
    return err;
  }
  return OkStatus();
}

}  // namespace

Result<AutostartOptions> DefaultAutostartOptions() {
  AutostartOptions options;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The XDG rule: a relative $XDG_CONFIG_HOME is invalid and ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    options.config_home = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    // Also reached when $XDG_CONFIG_HOME is empty.
    options.config_home = std::filesystem::path(home) / ".config";
  } else {
    return Error::NotFound("cannot determine the user's configuration directory");
  }
  std::error_code ec;
  options.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::Io(ec, "readlink", "/proc/self/exe");
  return options;
}

std::filesystem::path AutostartEntryPath(const AutostartOptions& options) {
  return options.config_home / "autostart" / "lorvane.desktop";
}

std::string DesktopEntryText(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lorvane\n"
         "Comment=Keeps folders in sync between your devices\n"
         "Exec=" +
         QuoteExecArgument(executable.string()) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status SetStartOnBoot(bool enabled) {
  auto options = DefaultAutostartOptions();
  if (!options) return options.error();
  return SetStartOnBoot(enabled, *options);
}

Status SetStartOnBoot(bool enabled, const AutostartOptions& options) {
  std::filesystem::path entry = AutostartEntryPath(options);
  if (!enabled) {
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      return Error::FromErrno("remove", entry.string());
    }
    return OkStatus();
  }
  std::error_code ec;
  // A relative path is resolved against the current directory now, since the entry is started
  // later from elsewhere.
  std::filesystem::path exe = std::filesystem::absolute(options.executable, ec);
  if (ec) return Error::Io(ec, "abs", options.executable.string());
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return Error::Io(ec, "mkdir", entry.parent_path().string());
  return WriteFileAtomically(entry, DesktopEntryText(exe.lexically_normal()));
}

}  // namespace lorvane::platform
