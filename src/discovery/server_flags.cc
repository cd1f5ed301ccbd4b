/*
 * Turns a command line into ServerFlags by a table that maps each flag name to the text field it
 * sets. Parsing and the usage text both read that table, so a new flag needs one new row. The
 * result holds flags only when the whole line was accepted.
 */
#include "discovery/server_flags.h"

#include <fmt/format.h>

namespace lorvane::discovery {
namespace {

struct Flag {
  const char* name;
  const char* help;
  // Gives the flag's field inside whichever ServerFlags is passed: the one being filled, or a
  // fresh one whose values are the defaults.
  std::string* (*field)(ServerFlags&);
};

const Flag kFlags[] = {
    {"host", "address to listen on; every interface when empty",
     [](ServerFlags& f) { return &f.server.host; }},
    {"port", "TCP port of WebSocket and HTTP, and UDP port of heartbeats",
     [](ServerFlags& f) { return &f.server.port; }},
    {"redis", "Redis URL (redis://host:port[/db]) shared by several instances; embedded when empty",
     [](ServerFlags& f) { return &f.redis_url; }},
    {"tls-cert", "PEM certificate chain: serve wss/https instead of ws/http",
     [](ServerFlags& f) { return &f.server.tls_cert; }},
    {"tls-key", "PEM private key of -tls-cert", [](ServerFlags& f) { return &f.server.tls_key; }},
};

std::string Usage() {
  ServerFlags defaults;
  std::string out = "Usage of lorvane-discovery:\n";
  for (const Flag& f : kFlags) {
    const std::string& value = *f.field(defaults);
    out += fmt::format("  -{} string\n    \t{}{}\n", f.name, f.help,
                       value.empty() ? "" : fmt::format(" (default \"{}\")", value));
  }
  return out;
}

}  // namespace

ParsedServerFlags ParseServerFlags(const std::vector<std::string>& args) {
  ParsedServerFlags result;
  ServerFlags flags;
  auto fail = [&](const std::string& message) {
    result.exit_status = 2;
    result.error = message + "\n" + Usage();
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return fail(fmt::format("unexpected argument: {}", arg));
    // Both "-port" and "--port" give "port".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first '=', so the value may hold more of them. "-host=" gives an empty value,
    // which differs from no value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      result.output = Usage();
      // Help ends the parsing, so mistakes after it go unreported and the status stays 0.
      return result;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (flag == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash. A repeated flag overwrites the
      // earlier value.
      value = args[++i];
    }
    *flag->field(flags) = *value;
  }
  // Checked after the loop because the two flags may come in either order.
  if (flags.server.tls_cert.empty() != flags.server.tls_key.empty()) {
    return fail("-tls-cert and -tls-key go together");
  }
  result.flags = std::move(flags);
  return result;
}

}  // namespace lorvane::discovery
