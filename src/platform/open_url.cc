#include "platform/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

extern char** environ;

namespace lorvane::platform {

bool HasWebScheme(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

SystemUrlOpener::SystemUrlOpener(std::string program, std::vector<std::string> leading_args)
    : program_(std::move(program)), leading_args_(std::move(leading_args)) {}

SystemUrlOpener::~SystemUrlOpener() { reapers_.Close(); }

Status SystemUrlOpener::OpenURL(const std::string& url) {
  if (!HasWebScheme(url)) return Error::Invalid("invalid URL scheme");
  // A NUL would silently cut the argument short.
  if (url.find('\0') != std::string::npos) return Error::Invalid("invalid URL");
  return start(url);
}

Status SystemUrlOpener::OpenDirectory(const std::string& path) {
  // An absolute path never starts with "-", so the handler cannot take it for an option.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
    return Error::Invalid("invalid directory path");
  }
  return start(path);
}

Status SystemUrlOpener::start(const std::string& arg) {
  std::vector<std::string> args;
  args.push_back(program_);
  args.insert(args.end(), leading_args_.begin(), leading_args_.end());
  args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The handler (and the browser it may start) must not inherit the node's sockets and files:
  // a listening socket held by a browser would keep the port taken after the node exits.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be executed as its own result.
  int rc = ::posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error::Io(std::error_code(rc, std::generic_category()), "exec", program_);
  }
  reapers_.Run([pid](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return;
      util::SleepFor(stop, std::chrono::milliseconds(100));
    }
  });
  return OkStatus();
}

}  // namespace lorvane::platform
