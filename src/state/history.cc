/*
 * Appends sync actions to the history table and reads back the latest ones or a folder's last
 * success. It also lists the stored transfers and clears out those that have gone idle. Append is
 * the one writer of history here, and it stores a batch whole or not at all.
 */
#include "state/history.h"

namespace lorvane::state {
namespace {

constexpr char kInsertEntry[] =
    "INSERT INTO sync_history (folder_id, peer_id, action, relative_path, size, timestamp, "
    "success, error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// The order must match the column list of kInsertEntry, as values are bound by position. Success
// is stored as 1 or 0, and LastSuccess filters on 1.
std::vector<Value> EntryValues(const HistoryEntry& e) {
  return {e.folder_id,
          e.peer_id,
          e.action,
          e.relative_path,
          e.size,
          e.timestamp,
          int64_t{e.success ? 1 : 0},
          e.error_message};
}

}  // namespace

Status HistoryStore::Append(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return OkStatus();
  // A single entry needs no explicit transaction, as one statement is atomic on its own.
  if (entries.size() == 1) {
    auto inserted = db_.Exec(kInsertEntry, EntryValues(entries.front()));
    return inserted ? OkStatus() : Status(inserted.error());
  }
  auto tx = db_.Begin();
  if (!tx) return tx.error();
  for (const HistoryEntry& e : entries) {
    // The first failure returns before Commit, so no part of the batch is committed.
    if (auto inserted = tx->Exec(kInsertEntry, EntryValues(e)); !inserted) return inserted.error();
  }
  return tx->Commit();
}

Result<std::vector<HistoryEntry>> HistoryStore::Recent(int64_t limit) {
  std::vector<HistoryEntry> entries;
  auto read = db_.Query(
      "SELECT id, folder_id, peer_id, action, relative_path, size, timestamp, success, "
      "COALESCE(error_message, '') FROM sync_history ORDER BY timestamp DESC LIMIT ?",
      {limit}, [&](const Row& row) {
        entries.push_back({row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                           row.Int(5), row.Int(6), row.Int(7) != 0, row.Text(8)});
        return OkStatus();
      });
  if (!read) return read.error();
  return entries;
}

Result<int64_t> HistoryStore::LastSuccess(const core::FolderID& folder_id) {
  int64_t last = 0;
  // MAX over no rows is NULL, which COALESCE turns into 0. The aggregate still yields a row, so a
  // folder without history is not NotFound.
  auto read = db_.QueryRow(
      "SELECT COALESCE(MAX(timestamp), 0) FROM sync_history WHERE folder_id = ? AND success = 1",
      {folder_id}, [&](const Row& row) {
        last = row.Int(0);
        return OkStatus();
      });
  if (!read) return read.error();
  return last;
}

Result<int64_t> HistoryStore::DropTransfersIdleSince(int64_t before) {
  // The comparison is strict: with `before` at 100, a transfer updated at 99 goes and one updated
  // at 100 stays.
  return db_.Exec("DELETE FROM active_transfers WHERE updated_at < ?", {before});
}

Result<std::vector<TransferRow>> HistoryStore::Transfers(const core::FolderID& folder_id) {
  std::vector<TransferRow> rows;
  // The WHERE clause and its argument below hang on the same test, so placeholders and bound
  // values agree in number.
  const std::string sql =
      std::string(
          "SELECT id, folder_id, peer_id, relative_path, direction, total_bytes, "
          "COALESCE(transferred_bytes, 0), started_at FROM active_transfers") +
      (folder_id.empty() ? "" : " WHERE folder_id = ?") + " ORDER BY started_at DESC";
  std::vector<Value> args;
  if (!folder_id.empty()) args.emplace_back(folder_id);
  auto read = db_.Query(sql, args, [&](const Row& row) {
    rows.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Int(5),
                    row.Int(6), row.Int(7)});
    return OkStatus();
  });
  if (!read) return read.error();
  return rows;
}

}  // namespace lorvane::state
