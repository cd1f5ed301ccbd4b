/*
 * Turns the argument list and environment into daemon options, or into an exit status with text to
 * print. One flag table drives both the parser and the usage text, so a new string flag needs only
 * a row there and a field in DaemonOptions. Flags are applied first and environment values last,
 * and options are set only when parsing reaches the end.
 */
#include "app/command_line.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace lorvane::app {
namespace {

struct FlagSpec {
  const char* name;
  const char* help;
  // Pointer to member: the parser writes through it and Usage reads the default through it.
  std::string DaemonOptions::*field;
};

constexpr FlagSpec kFlags[] = {
    {"config", "Configuration directory", &DaemonOptions::config_dir},
    {"grpc-port", "gRPC P2P port", &DaemonOptions::grpc_port},
    {"port", "HTTP API port", &DaemonOptions::port},
};

std::string Usage(const DaemonOptions& defaults) {
  std::string out = "Usage of lorvane-daemon:\n";
  for (const FlagSpec& f : kFlags) {
    out += fmt::format("  -{} string\n    \t{} (default \"{}\")\n", f.name, f.help,
                       defaults.*(f.field));
  }
  return out;
}

}  // namespace

std::string getDefaultConfigDir() {
  const char* home = std::getenv("HOME");
  std::string dir = home != nullptr ? home : "";
  if (dir.empty()) {
    // The password database is consulted when HOME is unset or empty.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      dir = pw->pw_dir;
    }
  }
  if (dir.empty()) return ".lorvane";
  return (std::filesystem::path(dir) / ".lorvane").string();
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args,
                                   const std::function<std::string(const char*)>& getenv,
                                   const std::string& default_config_dir) {
  DaemonOptions defaults;
  defaults.config_dir = default_config_dir;
  // Flags change this copy, so a usage text printed after some flags were parsed still shows the
  // untouched defaults.
  DaemonOptions opts = defaults;
  ParsedCommandLine result;
  auto fail = [&](const std::string& message) {
    result.exit_status = 2;
    result.error = message + "\n" + Usage(defaults);
    return result;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    // Only the first '=' splits: "-config=a=b" gives "a=b". "-port=" yields a present but empty
    // value, so the next argument is not consumed.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      result.exit_status = 0;
      result.output = Usage(defaults);
      return result;
    }
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : kFlags) {
      if (name == f.name) spec = &f;
    }
    if (spec == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as it stands, even with a leading dash: "-port -config" sets
      // the port to "-config". Advancing i keeps it from being parsed again as a flag.
      value = args[++i];
    }
    opts.*(spec->field) = *value;
  }

  const std::pair<const char*, std::string DaemonOptions::*> env_overrides[] = {
      {"LORVANE_CONFIG_DIR", &DaemonOptions::config_dir},
      {"LORVANE_PORT", &DaemonOptions::port},
      {"LORVANE_GRPC_PORT", &DaemonOptions::grpc_port},
  };
  for (const auto& [var, field] : env_overrides) {
    if (std::string v = getenv(var); !v.empty()) opts.*field = v;
  }
  result.options = opts;
  return result;
}

}  // namespace lorvane::app
