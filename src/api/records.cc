/*
 * Turns core, state and sync records into the JSON that the API and the WebSocket send.
 * AppStateToJson assembles the whole state document from the per-record converters, while
 * AddConfigDirKeys and AddProgressKeys extend a folder record that has already been made. Json
 * keeps keys in insertion order, so the order of the assignments here is the order in the output.
 * Nothing is kept between calls: a converter reads its argument and returns a new value or writes
 * to the object it is given.
 */
#include "api/records.h"

#include "core/time_format.h"

namespace lorvane::api {

std::string TimeText(core::Time t) {
  // A default-constructed time counts as "not set" and gets a fixed text without reaching the
  // formatter.
  if (t == core::Time{}) return "0001-01-01T00:00:00Z";
  return core::FormatRFC3339(t, /*nanos=*/true);
}

Json PeerToJson(const core::Peer& peer) {
  Json out = Json::object();
  out["id"] = peer.id;
  out["name"] = peer.name;
  // Created before the loop so that a peer without addresses gives [] and not a missing key.
  out["addresses"] = Json::array();
  for (const std::string& a : peer.addresses) out["addresses"].push_back(a);
  if (!peer.public_addr.empty()) out["publicAddr"] = peer.public_addr;
  out["status"] = std::string(core::ToString(peer.status));
  out["connectionType"] = std::string(core::ToString(peer.connection_type));
  out["lastSeen"] = TimeText(peer.last_seen);
  out["isPaired"] = peer.is_paired;
  out["sharedFolders"] = Json::array();
  for (const core::SharedFolderInfo& f : peer.shared_folders) {
    Json info = Json::object();
    info["folderId"] = f.folder_id;
    info["label"] = f.label;
    info["mode"] = f.mode;
    out["sharedFolders"].push_back(std::move(info));
  }
  return out;
}

void AddConfigDirKeys(const std::optional<std::string>& config_dir, Json& out) {
  // An empty string still counts as set and writes both keys; nullopt leaves `out` as it was.
  if (!config_dir) return;
  out["containsConfigDir"] = true;
  out["configDirPath"] = *config_dir;
}

void AddProgressKeys(const FolderProgressMap& progress, const core::FolderID& id, Json& out) {
  auto it = progress.find(id);
  if (it == progress.end()) return;
  out["bytesPlanned"] = it->second.bytes_planned;
  out["bytesDone"] = it->second.bytes_done;
}

Json FolderToJson(const core::Folder& folder) {
  Json out = Json::object();
  out["id"] = folder.id;
  out["label"] = folder.label;
  out["localPath"] = folder.local_path;
  out["sharedWith"] = Json::object();
  // The map's keys become member names of one object; an empty map gives {}.
  for (const auto& [peer, shared] : folder.shared_with) out["sharedWith"][peer] = shared;
  out["fileCount"] = folder.file_count;
  out["totalSize"] = folder.total_size;
  return out;
}

Json PendingShareToJson(const PendingShareInfo& share) {
  Json out = Json::object();
  out["remoteFolderId"] = share.remote_folder_id;
  out["peerId"] = share.peer_id;
  out["peerName"] = share.peer_name;
  out["folderLabel"] = share.folder_label;
  out["fileCount"] = share.file_count;
  out["totalSize"] = share.total_size;
  return out;
}

Json GlobalStatsToJson(const sync::StatsSnapshot* stats) {
  Json out = Json::object();
  out["totalUpload"] = stats != nullptr ? stats->total_upload : 0;
  out["totalDownload"] = stats != nullptr ? stats->total_download : 0;
  out["currentRateUp"] = stats != nullptr ? stats->current_rate_up : 0;
  out["currentRateDown"] = stats != nullptr ? stats->current_rate_down : 0;
  // Both keys start as null to fix their place in the output and to cover a missing snapshot. The
  // later assignments replace the value in place, so a snapshot without transfers gives [] where
  // null `stats` gives null.
  out["activeTransfers"] = nullptr;
  out["lastError"] = nullptr;
  if (stats == nullptr) return out;
  out["activeTransfers"] = Json::array();
  for (const sync::ActiveTransfer& t : stats->active_transfers) {
    Json j = Json::object();
    j["id"] = t.id;
    j["type"] = sync::TransferTypeName(t.type);
    j["path"] = t.path;
    j["folderLabel"] = t.folder_label;
    j["folderId"] = t.folder_id;
    j["peerId"] = t.peer_id;
    j["peerName"] = t.peer_name;
    j["totalSize"] = t.total_size;
    j["transferred"] = t.transferred;
    j["status"] = t.status;
    j["startTime"] = TimeText(t.start_time);
    out["activeTransfers"].push_back(std::move(j));
  }
  if (stats->last_error) {
    Json e = Json::object();
    e["folderId"] = stats->last_error->folder_id;
    e["peerName"] = stats->last_error->peer_name;
    e["error"] = stats->last_error->error;
    e["occurredAt"] = TimeText(stats->last_error->occurred_at);
    out["lastError"] = std::move(e);
  }
  return out;
}

Json AppStateToJson(const AppState& state) {
  Json out = Json::object();
  out["deviceId"] = state.device_id;
  out["deviceName"] = state.device_name;
  // Null first, then an array if the list is present: an unset list stays null and an empty one
  // becomes [], so a client can tell "not available" from "none". Folders and pending shares
  // follow the same pattern.
  out["peers"] = nullptr;
  if (state.peers) {
    out["peers"] = Json::array();
    for (const core::Peer& p : *state.peers) out["peers"].push_back(PeerToJson(p));
  }
  out["folders"] = nullptr;
  if (state.folders) {
    out["folders"] = Json::array();
    for (const core::Folder& f : *state.folders) out["folders"].push_back(FolderToJson(f));
  }
  out["stats"] = GlobalStatsToJson(state.stats ? &*state.stats : nullptr);
  out["pendingShares"] = nullptr;
  if (state.pending_shares) {
    out["pendingShares"] = Json::array();
    for (const PendingShareInfo& s : *state.pending_shares) {
      out["pendingShares"].push_back(PendingShareToJson(s));
    }
  }
  return out;
}

Json WSMessageJson(const std::string& type, const Json& payload) {
  Json out = Json::object();
  out["type"] = type;
  out["payload"] = payload;
  return out;
}

}  // namespace lorvane::api
