#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/peer_state.h"

namespace lorvane::core {

// A device's identity: the lowercase text of a random UUID (version 4).
using PeerID = std::string;
// A folder's identity: a UUID text like PeerID.
using FolderID = std::string;

// Wall-clock time with the system clock's full precision (nanoseconds here). Index rows carry
// whole seconds; times received from peers keep their fraction.
using Time = std::chrono::system_clock::time_point;

inline int64_t ToUnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline Time FromUnixSeconds(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// The version hash of a directory entry and of a tombstone made where no row existed.
inline constexpr const char kDirectoryHash[] = "directory";
inline constexpr const char kDeletedHash[] = "deleted";

// One entry of a folder's index (a file, a directory or a tombstone).
struct FileMetadata {
  std::string relative_path;  // folder-relative, '/'-separated
  Time modified{};
  int64_t size = 0;
  std::string version_hash;  // lowercase hex SHA-256, "directory" or "deleted"
  bool is_deleted = false;
  bool is_directory = false;
  uint32_t file_mode = 0;  // permission bits; 0 when not recorded

  bool operator==(const FileMetadata&) const = default;
};

// A synced folder as the API and the dashboard see it.
struct Folder {
  FolderID id;
  std::string label;
  std::string local_path;
  std::map<PeerID, bool> shared_with;
  int64_t file_count = 0;
  int64_t total_size = 0;
};

// A folder that a peer and this node have in common.
struct SharedFolderInfo {
  FolderID folder_id;
  std::string label;
  std::string mode;  // the share's permission ("sync") or "linked"
};

// A device as the peer manager and the dashboard see it.
struct Peer {
  PeerID id;
  std::string name;
  std::vector<std::string> addresses;
  std::string public_addr;  // host:port, may be empty
  PeerStatus status = PeerStatus::kUnknown;
  ConnectionType connection_type = ConnectionType::kNone;  // kNone while not connected
  Time last_seen{};
  bool is_paired = false;
  std::vector<SharedFolderInfo> shared_folders;
};

}  // namespace lorvane::core
