/*
 * Serves the folder side of the API: listing, browsing, renaming, deleting, sharing, linking and
 * accepting offers. Handlers check the request before they change anything, leave related writes
 * to the folder store and turn its failures into error responses. Work that need not delay the
 * answer, such as activating a folder, a first sync or notifying peers, goes to a task group after
 * the database write, so those tasks find the stored rows. Tasks take their ids by value, while
 * the objects they call are held by pointer and must outlive them.
 */
#include "api/folders.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "api/json_body.h"
#include "api/respond.h"
#include "config/files.h"
#include "core/time_format.h"
#include "crypto/random.h"
#include "indexing/ignore.h"
#include "logger/logger.h"
#include "util/file_io.h"

namespace lorvane::api {
namespace {

// A path the file system can be given as is: no NUL byte, which would cut it short.
bool UsablePath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// {"error": text} with the text escaped.
std::string ErrorJson(const std::string& text) {
  Json out = Json::object();
  out["error"] = text;
  return out.dump();
}

HttpResponse labelTooLong() {
  return HttpError(400, ErrorJson(fmt::format("Label is longer than {} bytes", kMaxLabelBytes)));
}

}  // namespace

// Works on the text alone and never looks at the disk, so links are not followed: "/a/./b//../c/"
// becomes "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size() because i may land there after a trailing slash; that last part
  // is empty and is skipped. The last round sets i to size + 1, which ends the loop.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it, so "a/../../b" becomes "../b", while a rooted path drops
      // it, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Everything may cancel out, as in "a/..", and the current directory is then written as ".".
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, except that a path made only of slashes has shrunk to "/".
  // So "/music/jazz/" gives "jazz" and "///" gives "/".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string LocalPathProblem(std::string_view path) {
  if (!UsablePath(path)) return "Path must not contain a NUL character";
  // PATH_MAX includes the terminating NUL, so the longest usable path is one byte shorter: 4095
  // bytes where PATH_MAX is 4096.
  if (path.size() >= PATH_MAX) return fmt::format("Path is longer than {} bytes", PATH_MAX - 1);
  for (size_t start = 0; start < path.size();) {
    // For the last part find returns npos, and min turns that into the end of the path. Repeated
    // slashes give parts of length zero, which pass; a part of exactly NAME_MAX bytes passes too.
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash - start > NAME_MAX) {
      return fmt::format("Path has a part longer than {} bytes", NAME_MAX);
    }
    start = slash + 1;
  }
  return "";
}

std::string HomeDirectory() {
  // An empty HOME is treated like a missing one, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, so the result pointer must be checked as
  // well. The strings it finds live in `buf`; the returned std::string copies the path before the
  // buffer goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

FoldersHandler::FoldersHandler(config::Config& cfg, state::DB& db, SyncTriggerer* sync_trigger,
                               FolderActivator activate, FolderDeactivator deactivate,
                               util::TaskGroup& tasks, Options options)
    : cfg_(cfg),
      db_(db),
      folders_(db),
      sync_trigger_(sync_trigger),
      activate_(std::move(activate)),
      deactivate_(std::move(deactivate)),
      tasks_(tasks),
      options_(std::move(options)) {
  (void)cfg_;
}

HttpResponse FoldersHandler::ListFolders(HttpRequest&) {
  auto folders = db_.ListFolders();
  if (!folders) return HttpError(500, R"({"error":"Failed to list folders"})");

  // Read once before the loop, so all folders in one answer are described from the same progress
  // map. Without a progress source the map is empty.
  const FolderProgressMap progress = options_.progress ? options_.progress() : FolderProgressMap{};
  Json out = Json::array();
  for (core::Folder& f : *folders) {
    // A summary that cannot be read shows the folder with zero files and bytes instead of failing
    // the whole list.
    auto summary = db_.GetFolderSummary(f.id);
    f.file_count = summary ? summary->file_count : 0;
    f.total_size = summary ? summary->total_size : 0;
    // A failed read lists the folder as shared with nobody.
    std::map<core::PeerID, bool> shared;
    if (auto peers = folders_.SharedWith(f.id)) {
      for (const core::PeerID& peer : *peers) shared[peer] = true;
    } else {
      logger::Error("API", "Failed to read the shares of %s: %s", f.id, peers.error().message());
    }
    Json item = Json::object();
    item["id"] = f.id;
    item["label"] = f.label;
    item["localPath"] = f.local_path;
    item["fileCount"] = f.file_count;
    item["totalSize"] = f.total_size;
    // Set before the loop so that a folder shared with nobody still carries an empty object.
    item["sharedWith"] = Json::object();
    for (const auto& [peer, yes] : shared) item["sharedWith"][peer] = yes;
    AddConfigDirKeys(indexing::PrivateDirIn(f.local_path, options_.config_dir), item);
    AddProgressKeys(progress, f.id, item);
    out.push_back(std::move(item));
  }
  return EncodeJSON(200, out);
}

HttpResponse FoldersHandler::BrowseFolders(HttpRequest& request) {
  std::string path;
  // A missing or malformed body is not an error here: the path is cleared and the listing starts
  // at the home directory.
  if (auto body = JsonBody::Parse(request.body); !body || !body->GetString("path", &path)) {
    path.clear();
  }
  if (path.empty()) path = HomeDirectory();
  // The cleaned form is both read and returned, so a client that appends ".." to go up gets a
  // normal path back: "/home/me/.." is answered as "/home".
  path = CleanPath(path);
  if (!UsablePath(path)) return HttpError(400, R"({"error":"Cannot read directory"})");

  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return HttpError(400, R"({"error":"Cannot read directory"})");
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return HttpError(400, R"({"error":"Cannot read directory"})");
    std::string name = it->path().filename().string();
    // Names with a leading dot are hidden from the picker.
    if (name.starts_with(".")) continue;
    std::error_code type_ec;
    // The entry's own type: a symbolic link to a directory is not listed as one.
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      names.push_back(std::move(name));
    }
  }
  // Directory iteration has no defined order, so the names are sorted by byte value, which puts
  // "Zoo" before "art".
  std::sort(names.begin(), names.end());
  Json out = Json::object();
  out["path"] = path;
  out["folders"] = Json::array();
  for (std::string& n : names) out["folders"].push_back(std::move(n));
  return EncodeJSON(200, out);
}

HttpResponse FoldersHandler::UpdateFolder(HttpRequest& request) {
  std::string id = request.Param("id");
  std::string label;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("label", &label)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
  if (label.empty()) return HttpError(400, R"({"error":"Label is required"})");
  // The limit counts bytes, not characters: in UTF-8 an "é" uses two of them.
  if (label.size() > kMaxLabelBytes) return labelTooLong();
  if (auto updated = folders_.Rename(id, label); !updated) {
    logger::Report("ERROR", "API", "Failed to update folder: %s", updated.error().message());
    return HttpError(500, R"({"error":"Failed to update folder"})");
  }
  logger::Report("INFO", "FOLDERS", "Updated folder %s label to '%s'", id, label);
  return EncodeJSON(200, StatusObject({{"status", "updated"}}));
}

HttpResponse FoldersHandler::DeleteFolder(HttpRequest& request) {
  std::string id = request.Param("id");
  if (auto deleted = folders_.Delete(id); !deleted) {
    logger::Report("ERROR", "API", "Failed to delete folder: %s", deleted.error().message());
    return HttpError(500, R"({"error":"Failed to delete folder"})");
  }
  // Runs only after the delete has succeeded, so a folder that is still stored is not deactivated.
  if (deactivate_) deactivate_(id);
  logger::Report("INFO", "FOLDERS", "Deleted folder %s (files remain on disk)", id);
  return EncodeJSON(200, StatusObject({{"status", "deleted"}}));
}

HttpResponse FoldersHandler::UnshareFolder(HttpRequest& request) {
  std::string id = request.Param("id");
  std::string peer = request.Param("peerId");
  if (peer.empty()) return HttpError(400, "peerId is required");
  if (auto deleted = folders_.Unshare(id, peer); !deleted) {
    logger::Report("ERROR", "API", "Failed to unshare folder: %s", deleted.error().message());
    return HttpError(500, "Failed to unshare folder");
  }
  // Success is a bare 200 with no body, unlike the JSON status objects of the neighbouring
  // handlers.
  HttpResponse ok;
  ok.status = 200;
  return ok;
}

HttpResponse FoldersHandler::GetFolderShares(HttpRequest& request) {
  std::string id = request.Param("id");
  auto peers = folders_.Peers(id);
  if (!peers) {
    logger::Report("ERROR", "API", "Failed to get folder shares: %s", peers.error().message());
    return HttpError(500, "Failed to get folder shares");
  }
  // A folder without shares is answered with JSON null, not with an empty array, so clients must
  // accept both forms.
  if (peers->empty()) return EncodeJSON(200, nullptr);
  Json out = Json::array();
  for (core::PeerID& p : *peers) out.push_back(std::move(p));
  return EncodeJSON(200, out);
}

HttpResponse FoldersHandler::ListPendingShares(HttpRequest&) {
  auto scan = state::OfferStore(db_).Pending(/*log_filtered=*/false);
  if (!scan) return HttpError(500, R"({"error":"Failed to list pending shares"})");
  Json out = Json::array();
  for (const PendingShareInfo& s : scan->offers) out.push_back(PendingShareToJson(s));
  return EncodeJSON(200, out);
}

HttpResponse FoldersHandler::AcceptShare(HttpRequest& request) {
  std::string remote_folder_id, peer_id, local_path, label;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("remoteFolderId", &remote_folder_id) ||
      !body->GetString("peerId", &peer_id) || !body->GetString("localPath", &local_path) ||
      !body->GetString("label", &label)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
  // The label and the remote folder id may be empty; both get a substitute further down.
  if (local_path.empty() || peer_id.empty()) {
    return HttpError(400, R"({"error":"Local path and peer ID required"})");
  }
  // LocalPathProblem would catch a NUL too, but this earlier test answers it with the general
  // "Invalid request body" text.
  if (!UsablePath(local_path)) return HttpError(400, R"({"error":"Invalid request body"})");
  // Checked before anything touches the disk.
  if (auto problem = LocalPathProblem(local_path); !problem.empty()) {
    return HttpError(400, ErrorJson(problem));
  }
  if (label.size() > kMaxLabelBytes) return labelTooLong();

  // The local folder takes over the id from the offer. If none was sent, it gets a new UUID, while
  // the share passed to the store keeps its remote id empty.
  std::string folder_id = remote_folder_id;
  if (folder_id.empty()) {
    auto fresh = crypto::NewUUID();
    if (!fresh) return HttpError(500, R"({"error":"Failed to create folder"})");
    folder_id = *fresh;
    logger::Report("WARN", "FOLDERS",
                   "Warning - No RemoteFolderID provided for accept share. Generated new ID %s "
                   "(Sync logic may fail)",
                   folder_id);
  }
  // This lookup serves the log only. Whatever it finds, even a read error, the flow goes on, and
  // Accept decides the outcome.
  if (auto existing = db_.GetFolder(folder_id)) {
    logger::Report("INFO", "FOLDERS", "Accepting share for existing folder ID %s (Path: %s)",
                   folder_id, existing->local_path);
  } else if (!existing.error().Is(ErrorCode::kNotFound)) {
    logger::Report("ERROR", "FOLDERS", "Failed to read folder %s: %s", folder_id,
                   existing.error().message());
  }
  // A path of "/home/me/Photos/" gives the label "Photos".
  if (label.empty()) label = BaseName(local_path);

  if (auto made = util::MakeDirectories(local_path, 0755); !made) {
    logger::Report("ERROR", "FOLDERS", "Failed to create directory: %s", made.error().message());
  }
  // The folder, its share and link with the peer and the end of the offer are one write.
  state::AcceptedShare share;
  share.folder_id = folder_id;
  share.remote_folder_id = remote_folder_id;
  share.peer_id = peer_id;
  share.label = label;
  share.local_path = local_path;
  share.now = core::NowUnix();
  // This starting value picks the folder message below if Accept fails without naming a step.
  state::AcceptStep failed_step = state::AcceptStep::kFolder;
  if (auto accepted = folders_.Accept(share, &failed_step); !accepted) {
    logger::Report("ERROR", "FOLDERS", "Failed to accept share for %s: %s", folder_id,
                   accepted.error().message());
    return HttpError(500, failed_step == state::AcceptStep::kLink
                              ? R"({"error":"Failed to create folder link"})"
                              : R"({"error":"Failed to create folder"})");
  }
  logger::Report("INFO", "FOLDERS", "Accepted share from %s, folder %s at %s (ID kept same)",
                 peer_id, folder_id, local_path);

  // The accepted folder is watched and indexed like an added one; without this, edits made in
  // it would go unnoticed until the node restarts. The stored row is read back, since an
  // existing folder keeps its label.
  if (activate_) {
    // Filled from the request first, so activation still has usable values if the read-back fails.
    // The task holds its own copy, since it may run after this handler has returned.
    core::Folder folder;
    folder.id = folder_id;
    folder.label = label;
    folder.local_path = local_path;
    if (auto stored = db_.GetFolder(folder_id)) folder = *stored;
    tasks_.Run([activate = activate_, folder] { activate(folder); });
  }
  if (sync_trigger_ != nullptr) {
    // The wait happens inside the task, so the response is not held up. SleepFor returns false
    // when the group is stopping, and no sync is triggered then.
    tasks_.Run([trigger = sync_trigger_, folder_id,
                delay = options_.initial_sync_delay](std::stop_token stop) {
      if (!util::SleepFor(stop, delay)) return;
      trigger->TriggerSyncForFolder(folder_id);
      logger::Report("INFO", "FOLDERS", "Triggered initial sync for %s", folder_id);
    });
  }
  // The id is returned because it may have been generated here, in which case the client could not
  // know it.
  return EncodeJSON(200, StatusObject({{"id", folder_id}, {"status", "accepted"}}));
}

HttpResponse FoldersHandler::LinkFolder(HttpRequest& request) {
  std::string local_id, remote_id, peer_id, peer_name, remote_label;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetString("localFolderId", &local_id) ||
      !body->GetString("remoteFolderId", &remote_id) || !body->GetString("peerId", &peer_id) ||
      !body->GetString("peerName", &peer_name) ||
      !body->GetString("remoteFolderLabel", &remote_label)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
  // The peer name and the remote label are descriptive and may be empty; the three ids identify
  // the link and may not.
  if (local_id.empty() || remote_id.empty() || peer_id.empty()) {
    return HttpError(400, R"({"error":"localFolderId, remoteFolderId, and peerId required"})");
  }
  // The peer name has the same byte limit as a label and shares its error text.
  if (remote_label.size() > kMaxLabelBytes || peer_name.size() > kMaxLabelBytes) {
    return labelTooLong();
  }
  // The link replaces a share of the local folder with the same peer, in one write.
  if (auto linked =
          folders_.Link({local_id, remote_id, peer_id, peer_name, remote_label}, core::NowUnix());
      !linked) {
    logger::Report("ERROR", "FOLDERS", "Error linking folder: %s", linked.error().message());
    return HttpError(500, R"({"error":"Failed to link folder"})");
  }
  logger::Report("INFO", "FOLDERS", "Linked local %s to remote %s from peer %s", local_id,
                 remote_id, peer_id);
  logger::Report("INFO", "FOLDERS", "Auto-unshared local folder %s for peer %s (merged into link)",
                 local_id, peer_id);
  return EncodeJSON(200, StatusObject({{"status", "linked"}}));
}

HttpResponse FoldersHandler::ListLinks(HttpRequest&) {
  auto links = folders_.Links();
  if (!links) return HttpError(500, R"({"error":"Failed to list links"})");
  Json out = Json::array();
  // With no links the loop adds nothing and the client gets an empty array, in contrast to the
  // null of GetFolderShares.
  for (const state::FolderLink& l : *links) {
    Json link = Json::object();
    link["localFolderId"] = l.local_folder_id;
    link["remoteFolderId"] = l.remote_folder_id;
    link["peerId"] = l.peer_id;
    link["peerName"] = l.peer_name;
    link["remoteFolderLabel"] = l.remote_folder_label;
    out.push_back(std::move(link));
  }

  return EncodeJSON(200, out);
}

// Refresher and notifier may be null; ShareFolder then skips that step.
SharesHandler::SharesHandler(state::DB& db, StateRefresher* refresher, PeerNotifier* notifier,
                             util::TaskGroup& tasks)
    : db_(db), refresher_(refresher), notifier_(notifier), tasks_(tasks) {}

HttpResponse SharesHandler::ShareFolder(HttpRequest& request) {
  std::string folder_id = request.Param("id");
  if (folder_id.empty()) return HttpError(400, R"({"error":"Folder ID required"})");
  std::vector<std::string> peer_ids;
  auto body = JsonBody::Parse(request.body);
  if (!body || !body->GetStringList("peerIds", &peer_ids)) {
    return HttpError(400, R"({"error":"Invalid request body"})");
  }
  if (peer_ids.empty()) return HttpError(400, R"({"error":"At least one peer ID required"})");

  // Read once, so every share made by this request bears the same time.
  int64_t now = core::NowUnix();
  for (const std::string& peer : peer_ids) {
    // Each peer is stored separately: a failure is logged and the remaining peers are still
    // processed.
    if (auto inserted = state::FolderStore(db_).Share(folder_id, peer, now); !inserted) {
      logger::Report("ERROR", "SHARES", "Error sharing folder %s with %s: %s", folder_id, peer,
                     inserted.error().message());
    }
  }
  logger::Report("INFO", "SHARES", "Folder %s shared with %d peers", folder_id,
                 static_cast<int>(peer_ids.size()));
  if (notifier_ != nullptr) {
    for (const std::string& peer : peer_ids) {
      // The peer and folder ids are copied because the request and the loop variable may be gone
      // when the task runs.
      tasks_.Run([notifier = notifier_, peer, folder_id] {
        notifier->NotifyPeerOfPendingShare(peer, folder_id);
      });
    }
  }
  // Queued after all the shares have been written, so the refreshed state can include them.
  if (refresher_ != nullptr) {
    tasks_.Run([refresher = refresher_] { refresher->RefreshAndBroadcast(); });
  }
  return EncodeJSON(200, StatusObject({{"status", "shared"}}));
}

}  // namespace lorvane::api
