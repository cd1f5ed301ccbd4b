// lorvane-discovery: the discovery server that nodes pair, meet and relay through.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "discovery/server.h"
#include "discovery/server_flags.h"
#include "logger/logger.h"
#include "util/signals.h"

using namespace lorvane;

// Picks a store from the flags, starts the server on it and waits for a stop signal before
// shutting both down. Without a Redis URL the store is in memory; with one, the hub also gets an
// instance name. A parse that yields no flags ends the process with the parser's status.
int main(int argc, char** argv) {
  util::BlockStopSignals();
  // One descriptor per node: take every descriptor the system allows, not the usual 1024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    // Raising the soft limit to the hard one needs no privilege; if it fails, startup continues
    // with the old limit.
    setrlimit(RLIMIT_NOFILE, &files);
  }

  auto parsed = discovery::ParseServerFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.flags) {
    std::fputs(parsed.output.c_str(), stdout);
    std::fputs(parsed.error.c_str(), stderr);
    return parsed.exit_status;
  }
  discovery::ServerFlags& flags = *parsed.flags;

  std::unique_ptr<discovery::Store> store;
  if (flags.redis_url.empty()) {
    store = discovery::NewMemoryStore();
  } else {
    auto redis = discovery::NewRedisStore(flags.redis_url);
    if (!redis) logger::Fatal("Discovery server failed: %s", redis.error().message());
    store = std::move(*redis);
    // Instances sharing one Redis tell each other apart by a random name.
    auto id = crypto::RandomBytes(8);
    if (!id) logger::Fatal("Discovery server failed: %s", id.error().message());
    // Eight bytes give 16 hex digits, set before Start is passed flags.server.
    flags.server.hub.instance = crypto::HexEncode(*id);
  }

  auto server = discovery::DiscoveryServer::Start(*store, flags.server);
  if (!server) logger::Fatal("Discovery server failed: %s", server.error().message());
  logger::Info("DISCOVERY", "Discovery server listening on port %d (%s, %s store%s)",
               (*server)->port(), (*server)->tls() ? "wss/https" : "ws/http",
               flags.redis_url.empty() ? "embedded" : "redis",
               flags.redis_url.empty() ? "" : ", instance " + flags.server.hub.instance);

  const int sig = util::WaitForStopSignal();
  logger::Info("DISCOVERY", "Shutting down on signal %d", sig);
  (*server)->Stop();
  // The server was started on this store, so it is stopped first.
  store->Close();
  return 0;
}
