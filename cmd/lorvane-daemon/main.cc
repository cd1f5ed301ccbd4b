// lorvane-daemon: the headless node.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/daemon.h"

int main(int argc, char** argv) {
  // Block the stop signals before any thread exists, so every thread inherits the mask and only
  // the main thread's sigwait receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = lorvane::app::ParseCommandLine(
      args,
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
      },
      lorvane::app::getDefaultConfigDir());
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), stdout);
    std::fputs(parsed.error.c_str(), stderr);
    return parsed.exit_status;
  }
  lorvane::app::RunDaemon(*parsed.options);
}
