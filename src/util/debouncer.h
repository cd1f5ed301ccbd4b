#pragma once

#include <chrono>
#include <unordered_map>
#include <vector>

namespace lorvane::util {

// Keys that fire once they have been quiet for a while: each Touch restarts the key's quiet
// period, and TakeDue hands out (and forgets) the keys whose last Touch lies at least `quiet`
// back. Holds no lock and no thread; the owner guards it and decides when to look.
template <typename Key, typename Clock = std::chrono::steady_clock>
class Debouncer {
 public:
  using TimePoint = typename Clock::time_point;

  explicit Debouncer(typename Clock::duration quiet) : quiet_(quiet) {}

  void Touch(const Key& key, TimePoint now = Clock::now()) { last_[key] = now; }
  void Erase(const Key& key) { last_.erase(key); }
  bool empty() const { return last_.empty(); }

  std::vector<Key> TakeDue(TimePoint now = Clock::now()) {
    std::vector<Key> due;
    const TimePoint cutoff = now - quiet_;
    for (auto it = last_.begin(); it != last_.end();) {
      if (it->second <= cutoff) {
        due.push_back(it->first);
        it = last_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

 private:
  const typename Clock::duration quiet_;
  std::unordered_map<Key, TimePoint> last_;
};

}  // namespace lorvane::util
