#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/respond.h"
#include "core/types.h"
#include "state/offers.h"
#include "sync/stats.h"

namespace lorvane::api {

// A folder offer from a device that has not been taken up yet.
using PendingShareInfo = state::PendingOffer;

// The state document the dashboard renders. An absent list is sent as null.
struct AppState {
  std::string device_id;
  std::string device_name;
  std::optional<std::vector<core::Peer>> peers;
  std::optional<std::vector<core::Folder>> folders;
  std::optional<sync::StatsSnapshot> stats;  // absent: zeros and null lists
  std::optional<std::vector<PendingShareInfo>> pending_shares;
};

// RFC 3339 with nanoseconds (trailing zeros dropped) in local time; the zero time is written as
// "0001-01-01T00:00:00Z", the dashboard's "never".
std::string TimeText(core::Time t);

Json PeerToJson(const core::Peer& peer);
Json FolderToJson(const core::Folder& folder);
// Adds "containsConfigDir": true and "configDirPath" (where the node's configuration directory
// lies inside the folder, folder-relative; "" for the root) when `config_dir` is set.
void AddConfigDirKeys(const std::optional<std::string>& config_dir, Json& out);
// Folder download progress by folder id, as the statistics report it.
using FolderProgressMap = std::unordered_map<core::FolderID, sync::FolderProgress>;
// Adds "bytesPlanned" and "bytesDone" to the record of folder `id` while a sync of it has
// downloads planned; the keys are absent otherwise.
void AddProgressKeys(const FolderProgressMap& progress, const core::FolderID& id, Json& out);
Json PendingShareToJson(const PendingShareInfo& share);
// The global statistics record; null `stats` gives zeros and null lists.
Json GlobalStatsToJson(const sync::StatsSnapshot* stats);
Json AppStateToJson(const AppState& state);
// {"type": type, "payload": payload}
Json WSMessageJson(const std::string& type, const Json& payload);

}  // namespace lorvane::api
