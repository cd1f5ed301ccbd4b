/*
 * Tracks, under one mutex, how each peer's copy of a folder runs ahead of the last index it sent.
 * Completed pushes land in holds, Update lays them over received indexes until one shows them, and
 * LeaveToPull uses left to time how long a file waits for the peer's own pull.
 */
#include "sync/peer_view.h"

namespace lorvane::sync {

uint64_t PeerViews::Arrived(const std::string& key) {
  std::lock_guard lock(mu_);
  // The counter runs across all keys, so numbers for one key grow but may skip.
  return views_[key].newest = ++arrivals_;
}

bool PeerViews::Newest(const std::string& key, uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = views_.find(key);
  return it == views_.end() || it->second.newest <= seq;
}

void PeerViews::Holds(const std::string& key, const core::FileMetadata& entry) {
  std::lock_guard lock(mu_);
  View& view = views_[key];
  view.holds[entry.relative_path] = entry;
  view.left.erase(entry.relative_path);
}

bool PeerViews::HasNews(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = views_.find(key);
  return it != views_.end() && !it->second.holds.empty();
}

void PeerViews::Update(const std::string& key, Index& remote) {
  std::lock_guard lock(mu_);
  auto it = views_.find(key);
  if (it == views_.end()) return;
  auto& holds = it->second.holds;
  for (auto held = holds.begin(); held != holds.end();) {
    auto [entry, inserted] = remote.try_emplace(held->first, held->second);
    if (inserted) {
      // Kept, since the next index may lack it too.
      ++held;
      continue;
    }
    const core::FileMetadata& shown = entry->second;
    // Held at 100 s against 90 s shown, the held entry wins and stays; with 100 s shown it is
    // forgotten.
    if (shown.modified < held->second.modified) {
      entry->second = held->second;
      ++held;
    } else {
      // The index shows this change, or a later one the peer made itself.
      held = holds.erase(held);
    }
  }
}

bool PeerViews::LeaveToPull(const std::string& key, const core::FileMetadata& entry,
                            std::chrono::milliseconds grace,
                            const std::function<bool()>& still_pulling) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto [left, inserted] =
        views_[key].left.try_emplace(entry.relative_path, Left{entry.version_hash, now});
    // A changed version_hash restarts the wait.
    if (inserted || left->second.version_hash != entry.version_hash) {
      left->second = Left{entry.version_hash, now};
      return true;
    }
    if (now - left->second.since < grace) return true;
  }
  // Asked without the lock: the peer's pulls are counted elsewhere.
  if (still_pulling && still_pulling()) return true;
  // Forgetting the file means a later call for it starts a fresh grace period.
  std::lock_guard lock(mu_);
  views_[key].left.erase(entry.relative_path);
  return false;
}

}  // namespace lorvane::sync
