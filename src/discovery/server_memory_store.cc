/*
 * Keeps the server's shared state in process memory, in maps whose entries lapse at a deadline,
 * behind one mutex. Expiry needs no timer or thread: an operation takes the lock, reads the clock,
 * and the map it uses hides and drops lapsed entries. A presence record belongs to a pair of
 * instance and session, which is checked before the record is extended or removed. Publishing
 * calls the subscribed callback directly, once the lock is released.
 */
#include <map>
#include <mutex>
#include <unordered_map>

#include "discovery/server_store.h"

namespace lorvane::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// Entries carry their deadline and are dropped when met past it; a sweep on every hundredth
// write keeps forgotten entries from piling up.
template <typename V>
struct Expiring {
  V value;
  Clock::time_point deadline;
};

// Has no lock and no clock of its own: the caller holds the store's mutex and passes in the `now`
// that lookups and sweeps compare with.
template <typename V>
class ExpiringMap {
 public:
  // An entry whose deadline equals `now` has already lapsed: put at 0 s with a life of 60 s, it is
  // still found at 59 s and is erased by a lookup at 60 s. The pointer is good until the entry is
  // erased, so use it only under the lock.
  V* Find(std::string_view key, Clock::time_point now) {
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return nullptr;
    if (it->second.deadline <= now) {
      map_.erase(it);
      return nullptr;
    }
    return &it->second.value;
  }
  // Exposes the deadline too, so that a caller can extend an entry in place. Find runs first to
  // drop a lapsed entry, so the second lookup cannot miss.
  Expiring<V>* FindEntry(std::string_view key, Clock::time_point now) {
    if (Find(key, now) == nullptr) return nullptr;
    return &map_.find(std::string(key))->second;
  }
  void Put(std::string_view key, V value, Clock::time_point deadline, Clock::time_point now) {
    // Writes 100, 200 and so on scan the whole map, because Find drops only the key it is asked
    // for.
    if (++writes_ % 100 == 0) {
      std::erase_if(map_, [&](const auto& kv) { return kv.second.deadline <= now; });
    }
    // Replaces the deadline along with the value, so writing an existing key restarts its life.
    map_.insert_or_assign(std::string(key), Expiring<V>{std::move(value), deadline});
  }
  std::optional<V> Take(std::string_view key, Clock::time_point now) {
    V* v = Find(key, now);
    if (v == nullptr) return std::nullopt;
    auto it = map_.find(std::string(key));
    std::optional<V> out(std::move(it->second.value));
    map_.erase(it);
    return out;
  }

 private:
  std::unordered_map<std::string, Expiring<V>> map_;
  uint64_t writes_ = 0;
};

class MemoryStore : public Store {
 public:
  explicit MemoryStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {
    if (!now_) now_ = [] { return Clock::now(); };
  }

  Status PutPresence(const PresenceRecord& record, std::chrono::milliseconds ttl) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    presence_.Put(record.id, record, now + ttl, now);
    return OkStatus();
  }

  Result<std::vector<std::optional<PresenceRecord>>> GetPresences(
      const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    std::vector<std::optional<PresenceRecord>> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
      const PresenceRecord* r = presence_.Find(id, now);
      out.push_back(r != nullptr ? std::optional<PresenceRecord>(*r) : std::nullopt);
    }
    return out;
  }

  Status TouchPresence(std::string_view id, std::string_view instance, uint64_t session,
                       std::chrono::milliseconds ttl) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    auto* e = presence_.FindEntry(id, now);
    // A device that reconnected has a newer record under the same id, and the old session must not
    // prolong it. A mismatch or a lapsed record still answers OK.
    if (e != nullptr && e->value.instance == instance && e->value.session == session) {
      e->deadline = now + ttl;
    }
    return OkStatus();
  }

  Result<bool> RemovePresence(std::string_view id, std::string_view instance,
                              uint64_t session) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    const PresenceRecord* r = presence_.Find(id, now);
    // If session 8 has replaced session 7, a late removal for 7 returns false and leaves the
    // record of 8 in place.
    if (r == nullptr || r->instance != instance || r->session != session) return false;
    presence_.Take(id, now);
    return true;
  }

  Result<bool> PutPin(std::string_view pin, const PinRecord& record,
                      std::chrono::milliseconds ttl) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (pins_.Find(pin, now) != nullptr) return false;
    pins_.Put(pin, record, now + ttl, now);
    return true;
  }

  Result<std::optional<PinRecord>> TakePin(std::string_view pin) override {
    std::lock_guard lock(mu_);
    return pins_.Take(pin, now_());
  }

  Result<int64_t> Hit(std::string_view key, std::chrono::milliseconds window) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    // Only the count changes here, not the deadline, so the window stays fixed. With a 60 s
    // window, hits at 0 s and 59 s answer 1 and 2, and one at 60 s starts again at 1.
    if (int64_t* count = counters_.Find(key, now); count != nullptr) return ++*count;
    counters_.Put(key, 1, now + window, now);
    return int64_t{1};
  }

  Result<bool> PutValue(std::string_view key, std::string_view value, std::chrono::milliseconds ttl,
                        bool only_new) override {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (only_new && values_.Find(key, now) != nullptr) return false;
    values_.Put(key, std::string(value), now + ttl, now);
    return true;
  }

  Result<std::optional<std::string>> TakeValue(std::string_view key) override {
    std::lock_guard lock(mu_);
    return values_.Take(key, now_());
  }

  // One process is one instance: a message for it goes straight to its own subscriber.
  Status Publish(std::string_view instance, std::string_view message) override {
    std::function<void(std::string)> deliver;
    {
      std::lock_guard lock(mu_);
      if (instance != instance_) return OkStatus();
      // The callback is copied under the lock and called outside it, since a callback that used
      // the store would otherwise deadlock on mu_.
      deliver = on_message_;
    }
    if (deliver) deliver(std::string(message));
    return OkStatus();
  }

  Status Subscribe(std::string_view instance,
                   std::function<void(std::string)> on_message) override {
    std::lock_guard lock(mu_);
    instance_ = std::string(instance);
    on_message_ = std::move(on_message);
    return OkStatus();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    on_message_ = nullptr;
  }

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  ExpiringMap<PresenceRecord> presence_;         // guarded by mu_
  ExpiringMap<PinRecord> pins_;                  // guarded by mu_
  ExpiringMap<int64_t> counters_;                // guarded by mu_
  ExpiringMap<std::string> values_;              // guarded by mu_
  std::string instance_;                         // guarded by mu_
  std::function<void(std::string)> on_message_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Store> NewMemoryStore(std::function<std::chrono::steady_clock::time_point()> now) {
  return std::make_unique<MemoryStore>(std::move(now));
}

}  // namespace lorvane::discovery
