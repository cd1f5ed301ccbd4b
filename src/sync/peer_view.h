#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/types.h"
#include "sync/plan.h"

namespace lorvane::sync {

// What this node knows of each peer's copy of each folder beyond the peer's last index: which
// index of the peer is the newest, what the peer holds since (pushes, deletions and renames of
// this node that completed), and which files this node left for the peer to pull. Shared by the
// node's engines, which come and go with each sync; thread-safe. Keys name a peer and a local
// folder (see Key).
class PeerViews {
 public:
  using Clock = std::chrono::steady_clock;

  static std::string Key(const core::PeerID& peer_id, const core::FolderID& folder_id) {
    return peer_id + "/" + folder_id;
  }

  // Numbers an index of the peer as it arrives (the answer of an exchange, or an index the peer
  // sent); later arrivals get greater numbers.
  uint64_t Arrived(const std::string& key);
  // Whether no index of the peer arrived after the one numbered `seq`.
  bool Newest(const std::string& key, uint64_t seq);

  // The peer holds `entry` now: a push, a deletion or a rename of this node completed.
  void Holds(const std::string& key, const core::FileMetadata& entry);
  // Whether anything is known to be newer on the peer than its last index shows.
  bool HasNews(const std::string& key);
  // Puts what the peer is known to hold into an index received from it: an entry it lacks, or
  // one older than what it was sent since, is replaced. What the index already shows is
  // forgotten.
  void Update(const std::string& key, Index& remote);

  // Whether to leave a local file (`entry`, which the peer lacks in this version) for the peer's
  // own pull instead of pushing it: yes the first time it is seen, for `grace` after that, and
  // while `still_pulling()` says the peer has fetched from this node within the grace. Once the
  // pull has not come, no: the caller pushes it, and the file is forgotten here.
  bool LeaveToPull(const std::string& key, const core::FileMetadata& entry,
                   std::chrono::milliseconds grace, const std::function<bool()>& still_pulling);

 private:
  struct Left {
    std::string version_hash;
    Clock::time_point since;
  };
  struct View {
    uint64_t newest = 0;
    std::unordered_map<std::string, core::FileMetadata> holds;  // by relative path
    std::unordered_map<std::string, Left> left;                 // by relative path
  };
  std::mutex mu_;
  uint64_t arrivals_ = 0;                        // guarded by mu_
  std::unordered_map<std::string, View> views_;  // guarded by mu_
};

}  // namespace lorvane::sync
