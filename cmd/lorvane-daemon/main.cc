// lorvane-daemon: the headless node.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/daemon.h"
#include "util/signals.h"

// Turns the arguments into options and runs the daemon on them, or prints the parser's output and
// exits with its status.
int main(int argc, char** argv) {
  lorvane::util::BlockStopSignals();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = lorvane::app::ParseCommandLine(
      args,
      [](const char* name) {
        // getenv returns null for an unset variable, which std::string cannot take.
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
