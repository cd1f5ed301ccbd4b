/*
 * Lists the conflict copies found in synced folders and opens a folder's directory in the file
 * manager. The list has no records of its own: the database supplies candidate files, and the
 * original path, the winner and the time are recovered from each file name. Opening a directory
 * first narrows who may ask and what the path may look like, then resolves links on disk and
 * checks the resolved result before the opener is called.
 */
#include "api/conflicts.h"

#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>

#include "api/auth.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "logger/logger.h"
#include "util/files.h"

namespace lorvane::api {
namespace fs = std::filesystem;

std::optional<ConflictCopy> ParseConflictCopyName(std::string_view relative_path) {
  const size_t slash = relative_path.find_last_of('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash + 1);
  const std::string name(slash == std::string_view::npos ? relative_path
                                                         : relative_path.substr(slash + 1));
  // The extension is taken from the original name's last dot, so it holds no other dot.
  static const std::regex kName(
      R"(^(.*)\.conflict-(.+)-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})(\.[^.]*)?$)");
  // The first group is greedy, so a copy of a copy splits at the last marker:
  // "a.conflict-X-20240101-000000.conflict-Y-20240102-000000.txt" gives winner Y, and its original
  // is the earlier copy. The winner may contain hyphens, because the date and time have fixed
  // digit counts. The match points into `name`, which must stay alive while it is used.
  std::smatch m;
  if (!std::regex_match(name, m, kName)) return std::nullopt;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 20240131 becomes 124, 0 and 31.
  tm.tm_year = std::stoi(m[3]) - 1900;
  tm.tm_mon = std::stoi(m[4]) - 1;
  tm.tm_mday = std::stoi(m[5]);
  tm.tm_hour = std::stoi(m[6]);
  tm.tm_min = std::stoi(m[7]);
  tm.tm_sec = std::stoi(m[8]);
  // Lets mktime work out whether daylight saving time applied at that moment.
  tm.tm_isdst = -1;
  // mktime would carry an hour of 25 over into the next day instead of failing, so such names are
  // turned away first. Second 60 is allowed for a leap second.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  ConflictCopy copy;
  // For "dir/report.conflict-Laptop-20240131-235959.docx" this joins "dir/", "report" and ".docx".
  // The last group is empty when the file has no extension.
  copy.original_path = std::string(dir) + m[1].str() + m[9].str();
  copy.winner = m[2];
  copy.detected_unix = static_cast<int64_t>(std::mktime(&tm));
  return copy;
}

HttpResponse ConflictsHandler::ListConflicts(HttpRequest&) {
  auto candidates = db_.ListConflictCandidates();
  if (!candidates) {
    logger::Error("API", "Failed to list conflicts: %s", candidates.error().message());
    return HttpError(500, R"({"error":"Failed to list conflicts"})");
  }
  Json out = Json::array();
  for (const state::DB::ConflictCandidate& c : *candidates) {
    auto copy = ParseConflictCopyName(c.relative_path);
    // The database offers candidates only; a name that does not fit the pattern is left out
    // without an error.
    if (!copy) continue;
    Json j = Json::object();
    j["id"] = c.folder.id + "/" + c.relative_path;
    j["folderId"] = c.folder.id;
    j["folderLabel"] = c.folder.label;
    j["path"] = copy->original_path;
    j["copyName"] = fs::path(c.relative_path).filename().string();
    j["copyRelativePath"] = c.relative_path;
    j["copyPath"] = (fs::path(c.folder.local_path) / c.relative_path).string();
    // mktime returns -1 when it cannot represent the time; the file's modification time then takes
    // its place.
    j["detectedAt"] = copy->detected_unix > 0 ? copy->detected_unix : c.modified_unix;
    j["winnerPeerName"] = copy->winner;
    out.push_back(std::move(j));
  }
  return EncodeJSON(200, out);
}

HttpResponse ConflictsHandler::OpenDirectory(HttpRequest& request) {
  // The file manager opens on the node's screen: only a dashboard on that machine may ask.
  if (!IsLoopbackAddress(request.remote_ip)) {
    return HttpError(
        403, R"({"error":"Directories open only for a dashboard on the node's own machine"})");
  }
  std::string folder_id;
  std::string rel;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("folderId", &folder_id) || folder_id.empty() ||
      !body->GetString("path", &rel)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
  const fs::path relative(rel);
  // Joining an absolute path to the root would replace the root altogether, and a NUL would cut
  // the path short in system calls.
  if (relative.is_absolute() || rel.find('\0') != std::string::npos) {
    return HttpError(400, R"({"error":"Path must be relative to the folder"})");
  }
  for (const fs::path& part : relative) {
    // Whole path parts are compared, so a name such as "a..b" is accepted.
    if (part == "..") return HttpError(400, R"({"error":"Path must be relative to the folder"})");
  }
  auto folder = db_.GetFolder(folder_id);
  if (!folder) return HttpError(404, R"({"error":"Folder not found"})");

  std::error_code ec;
  // The root is resolved as well, since the folder's own path may run through a link; otherwise
  // the comparison with the resolved target would fail for a valid directory.
  const fs::path root = fs::canonical(folder->local_path, ec);
  if (ec) return HttpError(404, R"({"error":"Directory not found"})");
  // An empty path resolves to the folder itself. canonical fails for anything that does not exist.
  fs::path target = fs::canonical(root / relative, ec);
  if (ec) return HttpError(404, R"({"error":"Directory not found"})");
  // A file stands for the directory that holds it.
  if (!fs::is_directory(target, ec)) target = target.parent_path();
  // Symbolic links are resolved above, so a link out of the folder is refused here.
  if (!util::isPathSafe(root, target) || !fs::is_directory(target, ec)) {
    return HttpError(400, R"({"error":"Not a directory inside the folder"})");
  }
  if (auto opened = opener_.OpenDirectory(target.string()); !opened) {
    logger::Error("API", "Failed to open directory: %s", opened.error().message());
    return HttpError(500, R"({"error":"Failed to open directory"})");
  }
  Json out = Json::object();
  out["status"] = "ok";
  return RespondJSON(200, out);
}

}  // namespace lorvane::api
