#pragma once

// The discovery server's shared state behind one small interface: presence records, PINs,
// counters for rate limits, short-lived values and delivery to other server instances. The
// embedded store keeps it in this process; the Redis store lets several instances serve one
// population.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lorvane::discovery {

// A registered device as the server knows it while it is online.
struct PresenceRecord {
  std::string id;
  std::string name;
  std::string public_key;  // base64, as the device authenticated with
  std::vector<std::string> addresses;
  std::string public_addr;
  std::vector<std::string> paired;  // device ids this device declares as paired
  std::string instance;             // the server instance holding the device's session
  uint64_t session = 0;             // that session's number on its instance
};

// The identity behind an open PIN.
struct PinRecord {
  std::string device_id;
  std::string name;
  std::string public_key;
  int64_t expires_at = 0;  // Unix seconds
};

// Thread-compatible: the server calls it from its one I/O thread; a subscription callback may
// run on a thread of the store's own.
class Store {
 public:
  virtual ~Store() = default;

  // Writes the record; it disappears after `ttl` unless refreshed.
  virtual Status PutPresence(const PresenceRecord& record, std::chrono::milliseconds ttl) = 0;
  // Records of the given ids in the same order; nullopt for an id without a live record.
  virtual Result<std::vector<std::optional<PresenceRecord>>> GetPresences(
      const std::vector<std::string>& ids) = 0;
  // Extends the record's life, only while it still belongs to (instance, session).
  virtual Status TouchPresence(std::string_view id, std::string_view instance, uint64_t session,
                               std::chrono::milliseconds ttl) = 0;
  // Removes the record, only while it still belongs to (instance, session); true if removed.
  virtual Result<bool> RemovePresence(std::string_view id, std::string_view instance,
                                      uint64_t session) = 0;

  // Stores a PIN unless the PIN is already open; false when taken.
  virtual Result<bool> PutPin(std::string_view pin, const PinRecord& record,
                              std::chrono::milliseconds ttl) = 0;
  // Removes and returns an open PIN in one step, so a PIN is used at most once.
  virtual Result<std::optional<PinRecord>> TakePin(std::string_view pin) = 0;

  // Counts one event under `key` in a fixed window of length `window` that starts with the
  // first event; answers the count including this one.
  virtual Result<int64_t> Hit(std::string_view key, std::chrono::milliseconds window) = 0;

  // A short-lived value; PutValue with `only_new` refuses (false) when the key exists.
  virtual Result<bool> PutValue(std::string_view key, std::string_view value,
                                std::chrono::milliseconds ttl, bool only_new) = 0;
  virtual Result<std::optional<std::string>> TakeValue(std::string_view key) = 0;

  // Delivers `message` to the instance named `instance` (its subscription callback).
  virtual Status Publish(std::string_view instance, std::string_view message) = 0;
  // Starts receiving what other instances publish to `instance`; `on_message` runs on a thread
  // of the store's own. Call once, before serving.
  virtual Status Subscribe(std::string_view instance,
                           std::function<void(std::string message)> on_message) = 0;
  // Stops the subscription and joins its thread; safe to call twice.
  virtual void Close() = 0;
};

// The embedded store: everything in this process, nothing to install; one instance only.
// `now` is the clock of expiry (steady clock when empty).
std::unique_ptr<Store> NewMemoryStore(
    std::function<std::chrono::steady_clock::time_point()> now = {});

// A Redis store at `url` ("redis://host:port[/db]", "redis://:password@host:port"). Errors
// read "failed to connect to redis at host:port: <cause>".
Result<std::unique_ptr<Store>> NewRedisStore(std::string_view url);

}  // namespace lorvane::discovery
