#pragma once

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace lorvane::util {

// How a Debouncer decides that a touched key fires.
enum class DebounceMode {
  // A key fires once it has been quiet for the period: each Touch restarts its wait, from the
  // latest time a Touch was stamped with.
  kQuiet,
  // A key fires on its first Touch, then at most once per period: the Touches inside a period
  // gather into one firing at its end.
  kThrottle,
};

// What a Touch asks of the owner.
enum class Touched {
  kFireNow,    // fire now (kThrottle: the firing is already recorded)
  kFireLater,  // a firing is now due later: at the end of the key's wait
  kDue,        // a firing was already due later; this Touch joins it
};

// Keys that fire after a period: touched keys wait, TakeDue hands out (and forgets) the keys
// whose wait is over. A key may carry a value, which its latest Touch replaces. kThrottle keeps
// each key it has seen fire (the time of that firing). Holds no lock and no thread; the owner
// guards it and decides when to look (or sleeps Remaining and fires).
template <typename Key, typename Value = std::monostate, typename Clock = std::chrono::steady_clock>
class Debouncer {
 public:
  using TimePoint = typename Clock::time_point;
  using Duration = typename Clock::duration;
  using Due = std::conditional_t<std::is_same_v<Value, std::monostate>, Key, std::pair<Key, Value>>;

  explicit Debouncer(Duration period, DebounceMode mode = DebounceMode::kQuiet)
      : period_(period), mode_(mode) {}

  Touched Touch(const Key& key, TimePoint now = Clock::now()) { return Touch(key, Value{}, now); }
  Touched Touch(const Key& key, Value value, TimePoint now = Clock::now()) {
    auto [it, inserted] = keys_.try_emplace(key);
    Entry& e = it->second;
    e.value = std::move(value);
    if (mode_ == DebounceMode::kQuiet) {
      // A Touch stamped earlier than one already counted does not shorten the wait.
      e.at = inserted ? now : std::max(e.at, now);
      const bool was_due = !inserted;
      e.due = true;
      return was_due ? Touched::kDue : Touched::kFireLater;
    }
    if (e.due) return Touched::kDue;
    if (inserted || now - e.at >= period_) {
      e.at = now;
      return Touched::kFireNow;
    }
    e.due = true;
    return Touched::kFireLater;
  }

  // kThrottle: records that the key fired at `now` (as TakeDue would), whatever made it fire;
  // a firing that was due later is no longer due.
  void Fired(const Key& key, TimePoint now = Clock::now()) {
    Entry& e = keys_[key];
    e.at = now;
    e.due = false;
  }
  // kThrottle: whether the key fired less than `window` before `now`.
  bool FiredWithin(const Key& key, Duration window, TimePoint now = Clock::now()) const {
    auto it = keys_.find(key);
    return it != keys_.end() && now - it->second.at < window;
  }
  // How long until the key's firing is due (zero when it is due now or not at all).
  Duration Remaining(const Key& key, TimePoint now = Clock::now()) const {
    auto it = keys_.find(key);
    if (it == keys_.end() || !it->second.due) return Duration::zero();
    return std::max(Duration::zero(), it->second.at + period_ - now);
  }

  // Forgets the key; true when a firing was due.
  bool Erase(const Key& key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    const bool due = it->second.due;
    keys_.erase(it);
    return due;
  }
  // Forgets every key for which `pred(key, value)` holds.
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::erase_if(keys_, [&](const auto& kv) { return pred(kv.first, kv.second.value); });
  }
  // True when no firing is due.
  bool empty() const {
    for (const auto& kv : keys_) {
      if (kv.second.due) return false;
    }
    return true;
  }

  // The keys (with their values) whose wait is over; kQuiet forgets them, kThrottle records
  // them as fired at `now`.
  std::vector<Due> TakeDue(TimePoint now = Clock::now()) {
    std::vector<Due> due;
    for (auto it = keys_.begin(); it != keys_.end();) {
      Entry& e = it->second;
      if (!e.due || now - e.at < period_) {
        ++it;
        continue;
      }
      if constexpr (std::is_same_v<Value, std::monostate>) {
        due.push_back(it->first);
      } else {
        due.emplace_back(it->first, std::move(e.value));
      }
      if (mode_ == DebounceMode::kQuiet) {
        it = keys_.erase(it);
      } else {
        e.at = now;
        e.due = false;
        ++it;
      }
    }
    return due;
  }

 private:
  struct Entry {
    TimePoint at{};    // kQuiet: the last Touch; kThrottle: the last firing
    bool due = false;  // a firing is due at at + period_
    Value value{};
  };

  const Duration period_;
  const DebounceMode mode_;
  std::unordered_map<Key, Entry> keys_;
};

}  // namespace lorvane::util
