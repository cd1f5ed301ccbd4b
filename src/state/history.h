#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"

namespace lorvane::state {

// One sync_history row.
struct HistoryEntry {
  int64_t id = 0;  // assigned by the store
  core::FolderID folder_id;
  core::PeerID peer_id;
  std::string action;  // "download", "upload", "delete" or "conflict"
  std::string relative_path;
  int64_t size = 0;
  int64_t timestamp = 0;
  bool success = true;
  std::string error_message;
};

// One active_transfers row.
struct TransferRow {
  std::string id;
  core::FolderID folder_id;
  core::PeerID peer_id;
  std::string relative_path;
  std::string direction;  // "upload" or "download"
  int64_t total_bytes = 0;
  int64_t transferred_bytes = 0;
  int64_t started_at = 0;
};

// The audit log of sync actions and the stored progress of transfers.
class HistoryStore {
 public:
  explicit HistoryStore(DB& db) : db_(db) {}

  // Appends the entries in one transaction.
  Status Append(const std::vector<HistoryEntry>& entries);
  // The newest `limit` entries, newest first.
  Result<std::vector<HistoryEntry>> Recent(int64_t limit);
  // Time of the folder's last successful action; 0 when there is none.
  Result<int64_t> LastSuccess(const core::FolderID& folder_id);

  // Removes transfers not updated since `before`; returns how many.
  Result<int64_t> DropTransfersIdleSince(int64_t before);
  // Stored transfers, newest first; with a folder id, that folder's only.
  Result<std::vector<TransferRow>> Transfers(const core::FolderID& folder_id = {});

 private:
  DB& db_;
};

}  // namespace lorvane::state
