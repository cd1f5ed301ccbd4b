#pragma once

#include "api/http.h"
#include "state/db.h"
#include "sync/stats.h"

namespace lorvane::api {

// Sync history, transfers in progress and per-folder status. Transfers come from the
// active_transfers table and, since nothing writes that table today, also from the statistics
// tracker's transfers in progress (when a tracker is given).
class SyncHandler {
 public:
  // `db` (and `stats`, when given) must outlive the handler.
  explicit SyncHandler(state::DB& db, sync::StatsTracker* stats = nullptr);

  HttpResponse GetActivity(HttpRequest& request);
  HttpResponse GetActiveTransfers(HttpRequest& request);
  HttpResponse GetFolderStatus(HttpRequest& request);

 private:
  state::DB& db_;
  sync::StatsTracker* const stats_;
};

// The system log's level: GET and POST /api/logging/level.
class LoggingHandler {
 public:
  HttpResponse GetLogLevel(HttpRequest& request);
  HttpResponse SetLogLevel(HttpRequest& request);
};

// GET /metrics in the Prometheus text format, from one statistics snapshot.
class MetricsHandler {
 public:
  explicit MetricsHandler(sync::StatsTracker* stats) : stats_(stats) {}
  HttpResponse ServeHTTP(HttpRequest& request);

 private:
  sync::StatsTracker* const stats_;
};

// The metrics text for one snapshot (eight blocks, the last without an empty line after it).
std::string FormatMetrics(const sync::StatsSnapshot& snapshot);

}  // namespace lorvane::api
