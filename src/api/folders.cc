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
#include "logger/logger.h"
#include "sync/ignore.h"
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

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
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
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string LocalPathProblem(std::string_view path) {
  if (!UsablePath(path)) return "Path must not contain a NUL character";
  if (path.size() >= PATH_MAX) return fmt::format("Path is longer than {} bytes", PATH_MAX - 1);
  for (size_t start = 0; start < path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash - start > NAME_MAX) {
      return fmt::format("Path has a part longer than {} bytes", NAME_MAX);
    }
    start = slash + 1;
  }
  return "";
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

Result<PendingScan> ScanPendingShares(state::DB& db, bool log_filtered) {
  std::vector<PendingShareInfo> rows;
  auto queried = db.Query(
      "SELECT remote_folder_id, peer_id, COALESCE(peer_name, ''), COALESCE(folder_label, ''), "
      "COALESCE(file_count, 0), COALESCE(total_size, 0) FROM pending_shares",
      {}, [&](const state::Row& row) {
        rows.push_back(PendingShareInfo{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                                        row.Int(4), row.Int(5)});
        return OkStatus();
      });
  if (!queried) return queried.error();

  PendingScan scan;
  scan.scanned = static_cast<int>(rows.size());
  for (PendingShareInfo& share : rows) {
    bool linked = false;
    (void)db.QueryRow(
        "SELECT 1 FROM folder_links fl JOIN folders f ON f.id = fl.local_folder_id WHERE "
        "fl.remote_folder_id = ? AND fl.peer_id = ? LIMIT 1",
        {share.remote_folder_id, share.peer_id}, [&](const state::Row&) {
          linked = true;
          return OkStatus();
        });
    if (linked) {
      ++scan.filtered_by_link;
      if (log_filtered) {
        logger::Debug("API", "GetPendingShares: Filtering '%s' - has folder_link",
                      share.folder_label);
      }
      continue;
    }
    bool local = false;
    (void)db.QueryRow("SELECT 1 FROM folders WHERE id = ?", {share.remote_folder_id},
                      [&](const state::Row&) {
                        local = true;
                        return OkStatus();
                      });
    if (local) {
      ++scan.filtered_by_local;
      if (log_filtered) {
        logger::Debug("API", "GetPendingShares: Filtering '%s' - remote ID matches local folder",
                      share.folder_label);
      }
      continue;
    }
    scan.shares.push_back(std::move(share));
  }
  return scan;
}

FoldersHandler::FoldersHandler(config::Config& cfg, state::DB& db, SyncTriggerer* sync_trigger,
                               FolderActivator activate, FolderDeactivator deactivate,
                               util::TaskGroup& tasks, Options options)
    : cfg_(cfg),
      db_(db),
      sync_trigger_(sync_trigger),
      activate_(std::move(activate)),
      deactivate_(std::move(deactivate)),
      tasks_(tasks),
      options_(options) {
  (void)cfg_;
}

HttpResponse FoldersHandler::ListFolders(HttpRequest&) {
  auto folders = db_.ListFolders();
  if (!folders) return HttpError(500, R"({"error":"Failed to list folders"})");

  Json out = Json::array();
  for (core::Folder& f : *folders) {
    auto summary = db_.GetFolderSummary(f.id);
    f.file_count = summary ? summary->file_count : 0;
    f.total_size = summary ? summary->total_size : 0;
    std::map<core::PeerID, bool> shared;
    auto shares = db_.Query("SELECT peer_id FROM folder_shares WHERE folder_id = ?", {f.id},
                            [&](const state::Row& row) {
                              shared[row.Text(0)] = true;
                              return OkStatus();
                            });
    if (!shares) shared.clear();
    Json item = Json::object();
    item["id"] = f.id;
    item["label"] = f.label;
    item["localPath"] = f.local_path;
    item["fileCount"] = f.file_count;
    item["totalSize"] = f.total_size;
    item["sharedWith"] = Json::object();
    for (const auto& [peer, yes] : shared) item["sharedWith"][peer] = yes;
    AddConfigDirKeys(sync::PrivateDirIn(f.local_path, options_.config_dir), item);
    out.push_back(std::move(item));
  }
  return EncodeJSON(200, out);
}

HttpResponse FoldersHandler::BrowseFolders(HttpRequest& request) {
  std::string path;
  if (auto body = JsonBody::Parse(request.body); !body || !body->GetString("path", &path)) {
    path.clear();
  }
  if (path.empty()) path = HomeDirectory();
  path = CleanPath(path);
  if (!UsablePath(path)) return HttpError(400, R"({"error":"Cannot read directory"})");

  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return HttpError(400, R"({"error":"Cannot read directory"})");
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return HttpError(400, R"({"error":"Cannot read directory"})");
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code type_ec;
    // The entry's own type: a symbolic link to a directory is not listed as one.
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) {
      names.push_back(std::move(name));
    }
  }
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
  if (label.size() > kMaxLabelBytes) return labelTooLong();
  if (auto updated = db_.Exec("UPDATE folders SET label = ? WHERE id = ?", {label, id}); !updated) {
    logger::Print("API: Failed to update folder: %s", updated.error().message());
    return HttpError(500, R"({"error":"Failed to update folder"})");
  }
  logger::Print("FOLDERS: Updated folder %s label to '%s'", id, label);
  return EncodeJSON(200, StatusObject({{"status", "updated"}}));
}

HttpResponse FoldersHandler::DeleteFolder(HttpRequest& request) {
  std::string id = request.Param("id");
  (void)db_.Exec("DELETE FROM folder_shares WHERE folder_id = ?", {id});
  (void)db_.Exec("DELETE FROM folder_links WHERE local_folder_id = ?", {id});
  (void)db_.Exec("DELETE FROM file_index WHERE folder_id = ?", {id});
  if (auto deleted = db_.Exec("DELETE FROM folders WHERE id = ?", {id}); !deleted) {
    logger::Print("API: Failed to delete folder: %s", deleted.error().message());
    return HttpError(500, R"({"error":"Failed to delete folder"})");
  }
  if (deactivate_) deactivate_(id);
  logger::Print("FOLDERS: Deleted folder %s (files remain on disk)", id);
  return EncodeJSON(200, StatusObject({{"status", "deleted"}}));
}

HttpResponse FoldersHandler::UnshareFolder(HttpRequest& request) {
  std::string id = request.Param("id");
  std::string peer = request.Param("peerId");
  if (peer.empty()) return HttpError(400, "peerId is required");
  if (auto deleted =
          db_.Exec("DELETE FROM folder_shares WHERE folder_id = ? AND peer_id = ?", {id, peer});
      !deleted) {
    logger::Print("API: Failed to unshare folder: %s", deleted.error().message());
    return HttpError(500, "Failed to unshare folder");
  }
  HttpResponse ok;
  ok.status = 200;
  return ok;
}

HttpResponse FoldersHandler::GetFolderShares(HttpRequest& request) {
  std::string id = request.Param("id");
  std::vector<std::string> peers;
  std::set<std::string> seen;
  auto add = [&](const state::Row& row) {
    std::string peer = row.Text(0);
    if (seen.insert(peer).second) peers.push_back(std::move(peer));
    return OkStatus();
  };
  if (auto shares = db_.Query("SELECT peer_id FROM folder_shares WHERE folder_id = ?", {id}, add);
      !shares) {
    logger::Print("API: Failed to get folder shares: %s", shares.error().message());
    return HttpError(500, "Failed to get folder shares");
  }
  (void)db_.Query("SELECT peer_id FROM folder_links WHERE local_folder_id = ?", {id}, add);
  if (peers.empty()) return EncodeJSON(200, nullptr);
  Json out = Json::array();
  for (std::string& p : peers) out.push_back(std::move(p));
  return EncodeJSON(200, out);
}

HttpResponse FoldersHandler::ListPendingShares(HttpRequest&) {
  auto scan = ScanPendingShares(db_, /*log_filtered=*/false);
  if (!scan) return HttpError(500, R"({"error":"Failed to list pending shares"})");
  Json out = Json::array();
  for (const PendingShareInfo& s : scan->shares) out.push_back(PendingShareToJson(s));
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
  if (local_path.empty() || peer_id.empty()) {
    return HttpError(400, R"({"error":"Local path and peer ID required"})");
  }
  if (!UsablePath(local_path)) return HttpError(400, R"({"error":"Invalid request body"})");
  // Checked before anything touches the disk.
  if (auto problem = LocalPathProblem(local_path); !problem.empty()) {
    return HttpError(400, ErrorJson(problem));
  }
  if (label.size() > kMaxLabelBytes) return labelTooLong();

  std::string folder_id = remote_folder_id;
  if (folder_id.empty()) {
    auto fresh = crypto::NewUUID();
    if (!fresh) return HttpError(500, R"({"error":"Failed to create folder"})");
    folder_id = *fresh;
    logger::Print(
        "FOLDERS: Warning - No RemoteFolderID provided for accept share. Generated new ID %s "
        "(Sync logic may fail)",
        folder_id);
  }
  (void)db_.QueryRow(
      "SELECT local_path FROM folders WHERE id = ?", {folder_id}, [&](const state::Row& row) {
        logger::Print("FOLDERS: Accepting share for existing folder ID %s (Path: %s)", folder_id,
                      row.Text(0));
        return OkStatus();
      });
  if (label.empty()) label = BaseName(local_path);

  if (auto made = util::MakeDirectories(local_path, 0755); !made) {
    logger::Print("FOLDERS: Failed to create directory: %s", made.error().message());
  }
  if (auto inserted = db_.Exec(
          "INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?) ON CONFLICT(id) DO UPDATE "
          "SET local_path = excluded.local_path",
          {folder_id, label, local_path});
      !inserted) {
    return HttpError(500, R"({"error":"Failed to create folder"})");
  }
  int64_t now = core::NowUnix();
  if (auto shared = db_.Exec(kUpsertShareSql, {folder_id, peer_id, now}); !shared) {
    logger::Print("FOLDERS: Failed to insert folder_share for %s: %s", folder_id,
                  shared.error().message());
  }
  if (auto linked = db_.Exec(
          "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
          "remote_folder_label, created_at) VALUES (?, ?, ?, (SELECT name FROM devices WHERE "
          "peer_id = ?), ?, ?) ON CONFLICT(local_folder_id, remote_folder_id, peer_id) DO UPDATE "
          "SET created_at = excluded.created_at",
          {folder_id, folder_id, peer_id, peer_id, label, now});
      !linked) {
    logger::Print("FOLDERS: Failed to insert folder_link for %s: %s", folder_id,
                  linked.error().message());
    return HttpError(500, R"({"error":"Failed to create folder link"})");
  }
  (void)db_.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                 {remote_folder_id, peer_id});
  logger::Print("FOLDERS: Accepted share from %s, folder %s at %s (ID kept same)", peer_id,
                folder_id, local_path);

  // The accepted folder is watched and indexed like an added one; without this, edits made in
  // it would go unnoticed until the node restarts. The stored row is read back, since an
  // existing folder keeps its label.
  if (activate_) {
    core::Folder folder;
    folder.id = folder_id;
    folder.label = label;
    folder.local_path = local_path;
    if (auto stored = db_.GetFolder(folder_id)) folder = *stored;
    tasks_.Run([activate = activate_, folder] { activate(folder); });
  }
  if (sync_trigger_ != nullptr) {
    tasks_.Run([trigger = sync_trigger_, folder_id,
                delay = options_.initial_sync_delay](std::stop_token stop) {
      if (!util::SleepFor(stop, delay)) return;
      trigger->TriggerSyncForFolder(folder_id);
      logger::Print("FOLDERS: Triggered initial sync for %s", folder_id);
    });
  }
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
  if (local_id.empty() || remote_id.empty() || peer_id.empty()) {
    return HttpError(400, R"({"error":"localFolderId, remoteFolderId, and peerId required"})");
  }
  if (remote_label.size() > kMaxLabelBytes || peer_name.size() > kMaxLabelBytes) {
    return labelTooLong();
  }
  if (auto linked = db_.Exec(
          "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
          "remote_folder_label, created_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET "
          "peer_name = excluded.peer_name, remote_folder_label = excluded.remote_folder_label",
          {local_id, remote_id, peer_id, peer_name, remote_label, core::NowUnix()});
      !linked) {
    logger::Print("FOLDERS: Error linking folder: %s", linked.error().message());
    return HttpError(500, R"({"error":"Failed to link folder"})");
  }
  logger::Print("FOLDERS: Linked local %s to remote %s from peer %s", local_id, remote_id, peer_id);
  if (auto unshared = db_.Exec("DELETE FROM folder_shares WHERE folder_id = ? AND peer_id = ?",
                               {local_id, peer_id});
      unshared) {
    logger::Print("FOLDERS: Auto-unshared local folder %s for peer %s (merged into link)", local_id,
                  peer_id);
  } else {
    logger::Print("FOLDERS: Warning: failed to auto-unshare folder %s for peer %s: %s", local_id,
                  peer_id, unshared.error().message());
  }
  return EncodeJSON(200, StatusObject({{"status", "linked"}}));
}

HttpResponse FoldersHandler::ListLinks(HttpRequest&) {
  Json out = Json::array();
  auto queried = db_.Query(
      "SELECT local_folder_id, remote_folder_id, peer_id, COALESCE(peer_name, ''), "
      "COALESCE(remote_folder_label, '') FROM folder_links",
      {}, [&](const state::Row& row) {
        Json link = Json::object();
        link["localFolderId"] = row.Text(0);
        link["remoteFolderId"] = row.Text(1);
        link["peerId"] = row.Text(2);
        link["peerName"] = row.Text(3);
        link["remoteFolderLabel"] = row.Text(4);
        out.push_back(std::move(link));
        return OkStatus();
      });
  if (!queried) return HttpError(500, R"({"error":"Failed to list links"})");
  return EncodeJSON(200, out);
}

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

  int64_t now = core::NowUnix();
  for (const std::string& peer : peer_ids) {
    if (auto inserted = db_.Exec(kUpsertShareSql, {folder_id, peer, now}); !inserted) {
      logger::Print("SHARES: Error sharing folder %s with %s: %s", folder_id, peer,
                    inserted.error().message());
    }
  }
  logger::Print("SHARES: Folder %s shared with %d peers", folder_id,
                static_cast<int>(peer_ids.size()));
  if (notifier_ != nullptr) {
    for (const std::string& peer : peer_ids) {
      tasks_.Run([notifier = notifier_, peer, folder_id] {
        notifier->NotifyPeerOfPendingShare(peer, folder_id);
      });
    }
  }
  if (refresher_ != nullptr) {
    tasks_.Run([refresher = refresher_] { refresher->RefreshAndBroadcast(); });
  }
  return EncodeJSON(200, StatusObject({{"status", "shared"}}));
}

}  // namespace lorvane::api
