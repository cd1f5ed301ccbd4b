#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::app {

// What the daemon runs with once flags and environment are applied.
struct DaemonOptions {
  std::string config_dir;
  std::string port = "8090";
  std::string grpc_port = "50051";
  // How long the shutdown steps may take before the process leaves anyway.
  std::chrono::milliseconds shutdown_deadline{std::chrono::seconds(10)};
  // How long after the discovery client starts the public address is handed to it, so that
  // address discovery has had time to find it.
  std::chrono::milliseconds public_address_delay{std::chrono::seconds(2)};
};

// Either options to run with, or an exit status (0 after -h, 2 after a bad command line).
struct ParsedCommandLine {
  std::optional<DaemonOptions> options;
  int exit_status = 0;
  std::string output;  // usage text for standard output (after -h)
  std::string error;   // error and usage for standard error (bad command line)
};

// The user's home directory joined with ".lorvane"; the relative ".lorvane" without a home.
std::string getDefaultConfigDir();

// Parses the flags -config, -port and -grpc-port (one or two dashes, value after '=' or as the
// next argument; parsing stops at the first non-flag argument or at "--"), then lets the non-empty
// environment variables LORVANE_CONFIG_DIR, LORVANE_PORT and LORVANE_GRPC_PORT override them.
// `args` excludes the program name; `getenv` returns "" for an unset variable.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   const std::function<std::string(const char*)>& getenv,
                                   const std::string& default_config_dir);

}  // namespace lorvane::app
