#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "platform/open_url.h"
#include "state/db.h"

namespace lorvane::api {

// What the name of a conflict copy tells: "dir/report.conflict-Laptop-20240131-235959.docx" is
// the local version of "dir/report.docx" moved aside when the version of the peer named Laptop
// won, at that local time.
struct ConflictCopy {
  std::string original_path;  // the file the copy was made of, folder-relative
  std::string winner;         // the peer's name as written into the copy's name
  int64_t detected_unix = 0;  // the time in the name, read as local time
};
// Nullopt when `relative_path` is not named like a conflict copy.
std::optional<ConflictCopy> ParseConflictCopyName(std::string_view relative_path);

// GET /api/conflicts: the conflict copies still present in the synced folders, newest first.
// POST /api/open-directory: shows a directory of a synced folder in the file manager, for a
// dashboard running on the node's own machine.
class ConflictsHandler {
 public:
  // `db` and `opener` must outlive the handler.
  ConflictsHandler(state::DB& db, platform::UrlOpener& opener) : db_(db), opener_(opener) {}

  HttpResponse ListConflicts(HttpRequest& request);
  HttpResponse OpenDirectory(HttpRequest& request);

 private:
  state::DB& db_;
  platform::UrlOpener& opener_;
};

}  // namespace lorvane::api
