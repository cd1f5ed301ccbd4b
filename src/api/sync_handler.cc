#include "api/sync_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/json_body.h"
#include "api/respond.h"
#include "core/time_format.h"
#include "logger/logger.h"

namespace lorvane::api {

SyncHandler::SyncHandler(state::DB& db, sync::StatsTracker* stats) : db_(db), stats_(stats) {}

HttpResponse SyncHandler::GetActivity(HttpRequest&) {
  Json out = Json::array();
  auto queried = db_.Query(
      "SELECT id, folder_id, peer_id, action, relative_path, size, timestamp, success, "
      "COALESCE(error_message, '') FROM sync_history ORDER BY timestamp DESC LIMIT ?",
      {int64_t{50}}, [&](const state::Row& row) {
        Json e = Json::object();
        e["id"] = row.Int(0);
        e["folderId"] = row.Text(1);
        e["peerId"] = row.Text(2);
        e["action"] = row.Text(3);
        e["relativePath"] = row.Text(4);
        e["size"] = row.Int(5);
        e["timestamp"] = row.Int(6);
        e["success"] = row.Int(7) != 0;
        if (std::string message = row.Text(8); !message.empty()) e["errorMessage"] = message;
        out.push_back(std::move(e));
        return OkStatus();
      });
  if (!queried) return HttpError(500, R"({"error":"Failed to query sync history"})");
  return EncodeJSON(200, out);
}

HttpResponse SyncHandler::GetActiveTransfers(HttpRequest&) {
  int64_t now = core::NowUnix();
  (void)db_.Exec("DELETE FROM active_transfers WHERE updated_at < ?", {now - 300});
  struct Transfer {
    Json json;
    int64_t started_at;
  };
  std::vector<Transfer> transfers;
  std::set<std::string> ids;
  auto queried = db_.Query(
      "SELECT id, folder_id, peer_id, relative_path, direction, total_bytes, "
      "COALESCE(transferred_bytes, 0), started_at FROM active_transfers ORDER BY started_at DESC",
      {}, [&](const state::Row& row) {
        Json t = Json::object();
        int64_t total = row.Int(5);
        int64_t done = row.Int(6);
        t["id"] = row.Text(0);
        t["folderId"] = row.Text(1);
        t["peerId"] = row.Text(2);
        t["relativePath"] = row.Text(3);
        t["direction"] = row.Text(4);
        t["totalBytes"] = total;
        t["transferredBytes"] = done;
        t["progress"] = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
        t["startedAt"] = row.Int(7);
        ids.insert(row.Text(0));
        transfers.push_back({std::move(t), row.Int(7)});
        return OkStatus();
      });
  if (!queried) return HttpError(500, R"({"error":"Failed to query active transfers"})");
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
  std::stable_sort(transfers.begin(), transfers.end(), [](const Transfer& a, const Transfer& b) {
    return a.started_at > b.started_at;
  });
  Json out = Json::array();
  for (Transfer& t : transfers) out.push_back(std::move(t.json));
  return EncodeJSON(200, out);
}

HttpResponse SyncHandler::GetFolderStatus(HttpRequest& request) {
  std::string id = request.Param("id");
  if (id.empty()) return HttpError(400, R"({"error":"Folder ID required"})");
  std::string label;
  auto found =
      db_.QueryRow("SELECT label FROM folders WHERE id = ?", {id}, [&](const state::Row& row) {
        label = row.Text(0);
        return OkStatus();
      });
  if (!found) return HttpError(404, R"({"error":"Folder not found"})");

  int64_t file_count = 0, total_size = 0, last_sync = 0, uploads = 0, downloads = 0;
  if (auto summary = db_.GetFolderSummary(id)) {
    file_count = summary->file_count;
    total_size = summary->total_size;
  }
  (void)db_.QueryRow(
      "SELECT COALESCE(MAX(timestamp), 0) FROM sync_history WHERE folder_id = ? AND success = 1",
      {id}, [&](const state::Row& row) {
        last_sync = row.Int(0);
        return OkStatus();
      });
  std::set<std::string> ids;
  (void)db_.Query("SELECT id, direction FROM active_transfers WHERE folder_id = ?", {id},
                  [&](const state::Row& row) {
                    ids.insert(row.Text(0));
                    std::string direction = row.Text(1);
                    if (direction == "upload") ++uploads;
                    if (direction == "download") ++downloads;
                    return OkStatus();
                  });
  if (stats_ != nullptr) {
    for (const sync::ActiveTransfer& a : stats_->GetStats().active_transfers) {
      if (a.folder_id != id || ids.count(a.id) != 0) continue;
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
  out["status"] = (uploads > 0 || downloads > 0) ? "syncing" : "synced";
  return EncodeJSON(200, out);
}

HttpResponse LoggingHandler::GetLogLevel(HttpRequest&) {
  Json out = Json::object();
  out["level"] = logger::GetLogLevel();
  return EncodeJSON(200, out);
}

HttpResponse LoggingHandler::SetLogLevel(HttpRequest& request) {
  std::string level;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("level", &level)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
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

std::string FormatMetrics(const sync::StatsSnapshot& s) {
  int64_t uploads = 0;
  for (const sync::ActiveTransfer& t : s.active_transfers) {
    if (t.type == sync::TransferType::kUpload) ++uploads;
  }
  int64_t transfers = static_cast<int64_t>(s.active_transfers.size());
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
  r.body = stats_ == nullptr ? "# No stats available\n" : FormatMetrics(stats_->GetStats());
  return r;
}

}  // namespace lorvane::api
