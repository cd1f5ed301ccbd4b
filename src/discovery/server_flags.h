#pragma once

#include <optional>
#include <string>
#include <vector>

#include "discovery/server.h"

namespace lorvane::discovery {

// What lorvane-discovery runs with.
struct ServerFlags {
  ServerOptions server;
  std::string redis_url;  // empty: the embedded store
};

// Either flags to run with, or an exit status (0 after -h, 2 after a bad command line) with the
// text to print.
struct ParsedServerFlags {
  std::optional<ServerFlags> flags;
  int exit_status = 0;
  std::string output;  // usage for standard output (after -h)
  std::string error;   // error and usage for standard error
};

// Parses -port, -redis, -tls-cert and -tls-key (one or two dashes, value after '=' or as the
// next argument). `args` excludes the program name.
ParsedServerFlags ParseServerFlags(const std::vector<std::string>& args);

}  // namespace lorvane::discovery
