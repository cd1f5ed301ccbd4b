#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/interfaces.h"
#include "api/records.h"
#include "config/config.h"
#include "core/error.h"
#include "core/types.h"
#include "state/db.h"
#include "state/folders.h"
#include "util/task_group.h"

namespace lorvane::api {

// Lexical clean-up of a path: repeated separators, "." and ".." elements resolved ("" is ".").
std::string CleanPath(std::string_view path);
// The last element of a path, as the label of an accepted folder ("" gives ".").
std::string BaseName(std::string_view path);

using state::kMaxLabelBytes;
// The error text for a local folder path from a request that the file system could not take, or
// "" when it can: a NUL byte, PATH_MAX bytes or more, or a part longer than NAME_MAX bytes.
std::string LocalPathProblem(std::string_view path);
// The current user's home directory.
std::string HomeDirectory();

// The folder endpoints: list, browse, rename, forget, unshare, shares, pending offers, accept and
// link. Every handler runs on a request thread; background work goes to `tasks`.
class FoldersHandler {
 public:
  // Called with a folder that has just been accepted, so that it is watched and scanned like an
  // added folder. Runs on a background task.
  using FolderActivator = std::function<void(const core::Folder& folder)>;
  // Called with the id of a folder that has just been deleted, so that it is no longer watched.
  using FolderDeactivator = std::function<void(const core::FolderID& folder_id)>;

  struct Options {
    // Wait before the first sync of an accepted folder.
    std::chrono::milliseconds initial_sync_delay{100};
    // The node's configuration directory, reported for the folders that contain it.
    std::filesystem::path config_dir;
    // The download progress of folders being synced; absent: none is reported.
    std::function<FolderProgressMap()> progress;
  };

  // `db` and `tasks` must outlive the handler; `sync_trigger`, `activate` and `deactivate` may be
  // absent.
  FoldersHandler(config::Config& cfg, state::DB& db, SyncTriggerer* sync_trigger,
                 FolderActivator activate, FolderDeactivator deactivate, util::TaskGroup& tasks,
                 Options options);

  HttpResponse ListFolders(HttpRequest& request);
  HttpResponse BrowseFolders(HttpRequest& request);
  HttpResponse UpdateFolder(HttpRequest& request);
  HttpResponse DeleteFolder(HttpRequest& request);
  HttpResponse UnshareFolder(HttpRequest& request);
  HttpResponse GetFolderShares(HttpRequest& request);
  HttpResponse ListPendingShares(HttpRequest& request);
  HttpResponse AcceptShare(HttpRequest& request);
  HttpResponse LinkFolder(HttpRequest& request);
  HttpResponse ListLinks(HttpRequest& request);

 private:
  config::Config& cfg_;
  state::DB& db_;
  state::FolderStore folders_;
  SyncTriggerer* const sync_trigger_;
  const FolderActivator activate_;
  const FolderDeactivator deactivate_;
  util::TaskGroup& tasks_;
  const Options options_;
};

// POST /api/folders/{id}/share: records the shares, offers the folder to each device and pushes
// fresh state to the dashboards.
class SharesHandler {
 public:
  // `db` and `tasks` must outlive the handler; `refresher` and `notifier` may be absent.
  SharesHandler(state::DB& db, StateRefresher* refresher, PeerNotifier* notifier,
                util::TaskGroup& tasks);

  HttpResponse ShareFolder(HttpRequest& request);

 private:
  state::DB& db_;
  StateRefresher* const refresher_;
  PeerNotifier* const notifier_;
  util::TaskGroup& tasks_;
};

}  // namespace lorvane::api
