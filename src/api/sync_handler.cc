/*
 * Builds the JSON answers on sync history, running transfers, folder status and log level, and the
 * metrics text. Stored data is read through HistoryStore and the database, live data through a
 * statistics tracker that may be null. Where both sources list transfers, they are merged by id
 * with the stored row winning, so a transfer known to both appears once. The handlers keep no data
 * of their own between requests.
 */
#include "api/sync_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/json_body.h"
#include "api/respond.h"
#include "logger/logger.h"
#include "state/history.h"

namespace lorvane::api {

SyncHandler::SyncHandler(state::DB& db, sync::StatsTracker* stats) : db_(db), stats_(stats) {}

// Returns up to 50 entries in the order the store gives them. An empty history is answered as an
// empty array, and a failed read as a 500.
HttpResponse SyncHandler::GetActivity(HttpRequest&) {
  auto entries = state::HistoryStore(db_).Recent(50);
  if (!entries) return HttpError(500, R"({"error":"Failed to query sync history"})");
  Json out = Json::array();
  for (const state::HistoryEntry& entry : *entries) {
    Json e = Json::object();
    e["id"] = entry.id;
    e["folderId"] = entry.folder_id;
    e["peerId"] = entry.peer_id;
    e["action"] = entry.action;
    e["relativePath"] = entry.relative_path;
    e["size"] = entry.size;
    e["timestamp"] = entry.timestamp;
    e["success"] = entry.success;
    // The key is left out when there is no message, so clients must treat it as optional.
    if (!entry.error_message.empty()) e["errorMessage"] = entry.error_message;
    out.push_back(std::move(e));
  }

  return EncodeJSON(200, out);
}

// Collects stored rows first, adds tracker transfers with new ids, then sorts the mix by start
// time. The clean-up of idle rows comes before the read so that dropped rows do not appear in this
// answer.
HttpResponse SyncHandler::GetActiveTransfers(HttpRequest&) {
  int64_t now = core::ToUnixSeconds(std::chrono::system_clock::now());
  state::HistoryStore history(db_);
  // The cutoff is 300 seconds back: at time 1000 it is 700. A failure here is logged and the
  // request goes on with whatever rows are there.
  if (auto dropped = history.DropTransfersIdleSince(now - 300); !dropped) {
    logger::Error("API", "Failed to drop idle transfers: %s", dropped.error().message());
  }
  // Keeps the start time beside the JSON so the sort need not read it back out of the document.
  struct Transfer {
    Json json;
    int64_t started_at;
  };
  std::vector<Transfer> transfers;
  std::set<std::string> ids;
  auto stored = history.Transfers();
  if (!stored) return HttpError(500, R"({"error":"Failed to query active transfers"})");
  for (const state::TransferRow& row : *stored) {
    Json t = Json::object();
    t["id"] = row.id;
    t["folderId"] = row.folder_id;
    t["peerId"] = row.peer_id;
    t["relativePath"] = row.relative_path;
    t["direction"] = row.direction;
    t["totalBytes"] = row.total_bytes;
    t["transferredBytes"] = row.transferred_bytes;
    // A fraction, not a percentage: 50 of 200 bytes gives 0.25. A total of zero gives 0.0 instead
    // of dividing by zero.
    t["progress"] = row.total_bytes > 0 ? static_cast<double>(row.transferred_bytes) /
                                              static_cast<double>(row.total_bytes)
                                        : 0.0;
    t["startedAt"] = row.started_at;
    // Remembered so that the tracker loop below can skip a transfer already listed from the table.
    ids.insert(row.id);
    transfers.push_back({std::move(t), row.started_at});
  }

  if (stats_ != nullptr) {
    for (const sync::ActiveTransfer& a : stats_->GetStats().active_transfers) {
      if (ids.count(a.id) != 0) continue;
      Json t = Json::object();
      t["id"] = a.id;
      t["folderId"] = a.folder_id;
      t["peerId"] = a.peer_id;
      t["relativePath"] = a.path;
      t["direction"] = sync::TransferTypeName(a.type);
      t["totalBytes"] = a.total_size;
      t["transferredBytes"] = a.transferred;
      t["progress"] = a.total_size > 0
                          ? static_cast<double>(a.transferred) / static_cast<double>(a.total_size)
                          : 0.0;
      int64_t started = core::ToUnixSeconds(a.start_time);
      t["startedAt"] = started;
      transfers.push_back({std::move(t), started});
    }
  }
  // Newest first. Being stable, the sort leaves stored rows ahead of tracker entries that started
  // in the same second.
  std::stable_sort(transfers.begin(), transfers.end(), [](const Transfer& a, const Transfer& b) {
    return a.started_at > b.started_at;
  });
  Json out = Json::array();
  for (Transfer& t : transfers) out.push_back(std::move(t.json));
  return EncodeJSON(200, out);
}

// Needs a folder that can be looked up; after that, failed reads no longer fail the request but
// leave their figures at zero. Transfers are counted from both sources as in GetActiveTransfers.
HttpResponse SyncHandler::GetFolderStatus(HttpRequest& request) {
  std::string id = request.Param("id");
  if (id.empty()) return HttpError(400, R"({"error":"Folder ID required"})");
  auto found = db_.GetFolder(id);
  if (!found) return HttpError(404, R"({"error":"Folder not found"})");
  // Taken here because the rest of the method needs nothing else from the folder record.
  const std::string label = found->label;

  int64_t file_count = 0, total_size = 0, last_sync = 0, uploads = 0, downloads = 0;
  if (auto summary = db_.GetFolderSummary(id)) {
    file_count = summary->file_count;
    total_size = summary->total_size;
  }
  // A failed read shows what could be read.
  state::HistoryStore history(db_);
  if (auto last = history.LastSuccess(id)) {
    last_sync = *last;
  } else {
    logger::Error("API", "Failed to read the last sync of %s: %s", id, last.error().message());
  }
  std::set<std::string> ids;
  if (auto stored = history.Transfers(id)) {
    for (const state::TransferRow& row : *stored) {
      // The id is noted even when the direction is neither of the two counted below, so the
      // tracker cannot add that transfer again.
      ids.insert(row.id);
      if (row.direction == "upload") ++uploads;
      if (row.direction == "download") ++downloads;
    }
  } else {
    logger::Error("API", "Failed to read the transfers of %s: %s", id, stored.error().message());
  }
  if (stats_ != nullptr) {
    for (const sync::ActiveTransfer& a : stats_->GetStats().active_transfers) {
      // Other folders are passed over first; the id test then keeps a transfer found in both
      // sources from counting twice.
      if (a.folder_id != id || ids.count(a.id) != 0) continue;
      // Any type other than an upload counts as a download here.
      if (a.type == sync::TransferType::kUpload) {
        ++uploads;
      } else {
        ++downloads;
      }
    }
  }
  Json out = Json::object();
  out["folderId"] = id;
  out["label"] = label;
  out["fileCount"] = file_count;
  out["totalSize"] = total_size;
  out["lastSyncTime"] = last_sync;
  out["syncedFiles"] = 0;
  out["pendingFiles"] = 0;
  out["activeUploads"] = uploads;
  out["activeDownloads"] = downloads;
  // Rests on the two counters alone: one running transfer in either direction is enough for
  // "syncing".
  out["status"] = (uploads > 0 || downloads > 0) ? "syncing" : "synced";
  return EncodeJSON(200, out);
}

HttpResponse LoggingHandler::GetLogLevel(HttpRequest&) {
  Json out = Json::object();
  out["level"] = logger::GetLogLevel();
  return EncodeJSON(200, out);
}

// Accepts the level in any letter case. Validation comes before the logger is touched, so a
// rejected request leaves the current level as it was.
HttpResponse LoggingHandler::SetLogLevel(HttpRequest& request) {
  std::string level;
  auto body = JsonBody::Parse(request.body);
  // The null test must come first, since a body that failed to parse has no fields to read.
  if (!body || !body->GetString("level", &level)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
  // Maps ASCII letters by hand, independent of the process locale: "warn" becomes "WARN", while
  // "warning" becomes "WARNING" and is refused.
  std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  if (level != "DEBUG" && level != "INFO" && level != "WARN" && level != "ERROR") {
    return HttpError(400, R"({"error":"Invalid level. Use DEBUG, INFO, WARN, or ERROR"})");
  }
  logger::SetLogLevel(level);
  logger::Info("API", "Log level changed to %s", level);
  Json out = Json::object();
  out["level"] = level;
  return EncodeJSON(200, out);
}

// Works from one snapshot, so the figures belong together. Downloads are the total minus the
// uploads: with 5 transfers and 2 uploads it reports 3, and the two gauges add up to the total.
std::string FormatMetrics(const sync::StatsSnapshot& s) {
  int64_t uploads = 0;
  for (const sync::ActiveTransfer& t : s.active_transfers) {
    if (t.type == sync::TransferType::kUpload) ++uploads;
  }
  int64_t transfers = static_cast<int64_t>(s.active_transfers.size());
  // One row per metric; the order of the rows is the order of the output.
  struct Metric {
    const char* name;
    const char* type;
    const char* help;
    int64_t value;
  };
  const Metric metrics[] = {
      {"lorvane_bytes_uploaded_total", "counter", "Total bytes uploaded", s.total_upload},
      {"lorvane_bytes_downloaded_total", "counter", "Total bytes downloaded", s.total_download},
      {"lorvane_upload_rate_bytes", "gauge", "Current upload rate in bytes per second",
       s.current_rate_up},
      {"lorvane_download_rate_bytes", "gauge", "Current download rate in bytes per second",
       s.current_rate_down},
      {"lorvane_active_transfers", "gauge", "Number of active file transfers", transfers},
      {"lorvane_active_uploads", "gauge", "Number of active uploads", uploads},
      {"lorvane_active_downloads", "gauge", "Number of active downloads", transfers - uploads},
      {"lorvane_errors_recent", "gauge", "Recent sync errors (1 if error, 0 otherwise)",
       s.last_error ? 1 : 0},
  };
  std::string out;
  bool first = true;
  for (const Metric& m : metrics) {
    // The empty line goes in front of each block but the first, which leaves none at the end.
    if (!first) out += "\n";
    first = false;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", m.name, m.help, m.name, m.type,
                       m.name, m.value);
  }
  return out;
}

HttpResponse MetricsHandler::ServeHTTP(HttpRequest&) {
  HttpResponse r;
  r.status = 200;
  r.SetHeader("Content-Type", "text/plain; version=0.0.4");
  // Without a tracker the answer is still 200; a lone comment line is valid in this format and
  // simply carries no samples.
  r.body = stats_ == nullptr ? "# No stats available\n" : FormatMetrics(stats_->GetStats());
  return r;
}

}  // namespace lorvane::api
