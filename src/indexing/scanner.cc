#include "indexing/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/time_format.h"
#include "indexing/ignore.h"
#include "logger/logger.h"
#include "util/files.h"
#include "util/sha256.h"

namespace lorvane::indexing {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using util::HashFile;

constexpr char kScannerTag[] = "SCANNER";
constexpr int kTombstoneRetentionDays = 30;
constexpr auto kStaleTempAge = std::chrono::seconds(3600);
// A file written this recently may change again within the same whole second without changing
// its size, so its row cannot be trusted on time and size alone.
constexpr auto kRecentWriteWindow = std::chrono::seconds(2);
// Batched index writes: a short transaction per this many rows or this much time, whichever
// comes first, so other writers (watcher, downloads) never wait long for the database.
constexpr std::size_t kMaxBatchRows = 256;
constexpr auto kMaxBatchAge = std::chrono::milliseconds(200);
// Files at least this large are hashed with nothing pending, so their rows are not delayed.
constexpr int64_t kFlushBeforeHashSize = 1 << 20;

const char* BoolText(bool b) { return b ? "true" : "false"; }

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = core::Time(std::chrono::duration_cast<core::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  info.is_directory = S_ISDIR(st.st_mode);
  return info;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

std::string JoinRel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out.push_back('/');
  out += name;
  return out;
}

// One entry of a walk. `info` is null when the entry could not be looked at; `error` is set
// when that failed or when a directory could not be listed.
struct WalkEntry {
  const std::string& path;
  const std::string& rel;
  const FileInfo* info;
  const Error* error;
  bool is_root;
};

enum class WalkAction { kContinue, kSkip, kStop };

struct WalkOptions {
  bool follow_root = false;  // look at the root through a symbolic link
  std::function<bool(const std::string& rel, const FileInfo& info)> prune;  // skip a directory
  const std::function<std::error_code(const fs::path&)>* list_fault = nullptr;
  std::stop_token stop;
};

// Depth-first walk without following symbolic links (except the root when asked). Entries of a
// directory are visited in byte order of their names, the directory before its content. A
// directory is listed before it is visited, so its visit carries the listing error; `prune`
// runs before listing and skips a directory silently. Returns an error only when stopped.
class Walk {
 public:
  using Fn = std::function<WalkAction(const WalkEntry&)>;
  Walk(WalkOptions options, Fn fn) : options_(std::move(options)), fn_(std::move(fn)) {}

  Status Run(const std::string& root, const std::string& root_rel) {
    struct stat st {};
    int rc = options_.follow_root ? ::stat(root.c_str(), &st) : ::lstat(root.c_str(), &st);
    if (rc != 0) {
      Error err = Error::FromErrno("lstat", root);
      fn_(WalkEntry{root, root_rel, nullptr, &err, true});
      return OkStatus();
    }
    FileInfo info = InfoFromStat(fs::path(root).filename().string(), st);
    if (visit(root, root_rel, info, true) == WalkAction::kStop) return stopped();
    return OkStatus();
  }

 private:
  Status stopped() const { return Error(ErrorCode::kCancelled, "walk stopped"); }

  WalkAction visit(const std::string& path, const std::string& rel, const FileInfo& info,
                   bool is_root) {
    if (options_.stop.stop_requested()) return WalkAction::kStop;
    if (!info.is_directory) {
      WalkAction a = fn_(WalkEntry{path, rel, &info, nullptr, is_root});
      return a == WalkAction::kStop ? a : WalkAction::kContinue;
    }
    if (!is_root && options_.prune && options_.prune(rel, info)) return WalkAction::kContinue;
    std::vector<Child> children;
    std::optional<Error> list_error = list(path, &children);
    WalkAction a = fn_(WalkEntry{path, rel, &info, list_error ? &*list_error : nullptr, is_root});
    if (a == WalkAction::kStop) return a;
    if (a == WalkAction::kSkip || list_error) return WalkAction::kContinue;
    for (Child& c : children) {
      if (options_.stop.stop_requested()) return WalkAction::kStop;
      std::string child = Join(path, c.name);
      std::string child_rel = JoinRel(rel, c.name);
      if (c.stat_errno != 0) {
        Error err =
            Error::Io(std::error_code(c.stat_errno, std::generic_category()), "lstat", child);
        if (fn_(WalkEntry{child, child_rel, nullptr, &err, false}) == WalkAction::kStop) {
          return WalkAction::kStop;
        }
        continue;
      }
      FileInfo child_info = InfoFromStat(std::move(c.name), c.st);
      if (visit(child, child_rel, child_info, false) == WalkAction::kStop) {
        return WalkAction::kStop;
      }
    }
    return WalkAction::kContinue;
  }

  // A directory entry looked at (without following links) while its directory was open.
  struct Child {
    std::string name;
    struct stat st {};
    int stat_errno = 0;
  };

  // Lists a directory and looks at every entry relative to it (cheaper than a path lookup per
  // entry); the directory is closed again before any entry is visited, so a deep tree holds at
  // most one directory open.
  std::optional<Error> list(const std::string& dir, std::vector<Child>* children) {
    if (options_.list_fault != nullptr && *options_.list_fault) {
      if (std::error_code ec = (*options_.list_fault)(dir)) return Error::Io(ec, "open", dir);
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Error::FromErrno("open", dir);
    const int fd = ::dirfd(d);
    std::optional<Error> err;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) err = Error::FromErrno("readdirent", dir);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      Child& c = children->emplace_back();
      c.name = name;
      if (::fstatat(fd, e->d_name, &c.st, AT_SYMLINK_NOFOLLOW) != 0) c.stat_errno = errno;
    }
    ::closedir(d);
    if (err) return err;
    std::sort(children->begin(), children->end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    return std::nullopt;
  }

  WalkOptions options_;
  Fn fn_;
};

void PrintTombstone(const std::string& relative_path, const Result<state::Tombstone>& r,
                    int64_t timestamp) {
  if (!r) {
    logger::Print("Error marking file as deleted: %s", r.error().message());
    return;
  }
  logger::Print("SCANNER: Created tombstone for %s (affected: %d, timestamp: %d)", relative_path,
                r->affected, timestamp);
  if (r->children > 0) {
    logger::Print("SCANNER: Also marked %d children as deleted for %s", r->children, relative_path);
  }
}

}  // namespace

Result<FileInfo> StatPath(const fs::path& path, bool follow_symlinks) {
  struct stat st {};
  int rc = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Error::FromErrno(follow_symlinks ? "stat" : "lstat", path.string());
  return InfoFromStat(path.filename().string(), st);
}

// State of one full scan.
struct Scanner::FullScan {
  IgnorePatterns ignore;
  std::optional<std::string> private_rel;  // the configuration directory, if inside the folder
  std::unordered_set<std::string> seen;
  std::vector<std::string> inaccessible;
  // The folder's live rows as they were when the scan began; with it an unchanged item costs no
  // query at all.
  std::unordered_map<std::string, core::FileMetadata> index;
  bool have_index = false;
  int changes = 0;
};

// Collects live-row upserts and writes each batch as one statement (one short transaction).
class Scanner::RowWriter {
 public:
  RowWriter(Scanner& scanner, core::FolderID folder_id)
      : scanner_(scanner), folder_id_(std::move(folder_id)) {}
  ~RowWriter() { Flush(); }
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  void Add(state::LiveEntry entry) {
    if (rows_.empty()) first_ = steady_clock::now();
    rows_.push_back(std::move(entry));
    if (rows_.size() >= kMaxBatchRows || steady_clock::now() - first_ >= kMaxBatchAge) Flush();
  }

  void Flush() {
    if (rows_.empty()) return;
    if (!scanner_.db_.UpsertLive(folder_id_, rows_)) {
      // Written again row by row, so each row's own error is reported as without batching.
      for (const state::LiveEntry& row : rows_) {
        if (auto r = scanner_.db_.UpsertLive(folder_id_, {&row, 1}); !r) {
          logger::Print("Error updating file index in DB: %s", r.error().message());
        }
      }
    }
    rows_.clear();
  }

 private:
  Scanner& scanner_;
  const core::FolderID folder_id_;
  std::vector<state::LiveEntry> rows_;
  steady_clock::time_point first_;
};

Scanner::Scanner(state::DB& db, ScannerOptions options) : db_(db), options_(std::move(options)) {
  cleanupTempFileEntries();
  cleanup_task_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, options_.orphan_cleanup_delay, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      CleanupOrphanedTempFiles();
    } catch (const std::exception& e) {
      logger::Error(kScannerTag, "Temp file cleanup failed: %s", e.what());
    }
  });
}

Scanner::~Scanner() {
  Stop();
  cleanup_task_.request_stop();
  if (cleanup_task_.joinable()) cleanup_task_.join();
}

std::unique_ptr<Scanner> NewScanner(state::DB& db, ScannerOptions options) {
  return std::make_unique<Scanner>(db, std::move(options));
}

void Scanner::cleanupTempFileEntries() {
  auto removed = db_.DeleteTempRows();
  if (!removed) {
    logger::Print("SCANNER: Error cleaning up temp file entries: %s", removed.error().message());
    return;
  }
  if (*removed > 0) {
    logger::Print("SCANNER: Cleaned up %d stale temp file entries from database", *removed);
  }
}

Result<std::string> Scanner::hashFile(const fs::path& path) const { return HashFile(path); }

std::optional<std::string> Scanner::PrivateDirOf(const core::Folder& folder) const {
  return PrivateDirIn(folder.local_path, options_.private_dir);
}

bool Scanner::updateFileIndexIfNeeded(const std::string& relative_path, const FileInfo& info,
                                      const core::Folder& folder) {
  if (auto private_rel = PrivateDirOf(folder);
      private_rel && IsPrivatePath(relative_path, *private_rel)) {
    return false;
  }
  return indexItem(relative_path, info, folder, nullptr, false, nullptr);
}

bool Scanner::indexItem(const std::string& relative_path, const FileInfo& info,
                        const core::Folder& folder, const core::FileMetadata* known, bool looked_up,
                        RowWriter* writer) {
  const int64_t modified = core::ToUnixSeconds(info.modified);
  bool have_row = false;
  int64_t row_modified = 0;
  int64_t row_size = 0;
  std::string row_hash;
  if (looked_up) {
    if (known != nullptr) {
      have_row = true;
      row_modified = core::ToUnixSeconds(known->modified);
      row_size = known->size;
      row_hash = known->version_hash;
    }
  } else {
    // A query error is treated like a missing row: the item is indexed again.
    auto row = db_.GetLiveEntry(folder.id, relative_path);
    if (row) {
      row_modified = row->modified_unix;
      row_size = row->size;
      row_hash = std::move(row->version_hash);
    }
    have_row = row.has_value();
  }

  const bool same = have_row && row_modified == modified && row_size == info.size;
  if (same && info.is_directory) return false;
  // A row matching on whole-second time and size is trusted unless the item was written in the
  // last moments: a rewrite of equal size within the same second would otherwise keep a stale
  // hash for good. Such an item is hashed again and written only if its content differs.
  const core::Time now = options_.now();
  const bool recent =
      info.modified > now - kRecentWriteWindow && info.modified < now + kRecentWriteWindow;
  if (same && !recent) return false;

  if (!same)
    logger::Print("Indexing changed item: %s (Dir: %s)", relative_path,
                  BoolText(info.is_directory));
  std::string hash;
  if (info.is_directory) {
    hash = core::kDirectoryHash;
  } else {
    if (writer != nullptr && info.size >= kFlushBeforeHashSize) writer->Flush();
    auto h = hashFile(fs::path(folder.local_path) / relative_path);
    if (!h) {
      logger::Print("Error hashing file %s: %s", relative_path, h.error().message());
      return false;
    }
    hash = std::move(h).value();
    if (same) {
      if (hash == row_hash) return false;
      logger::Print("Indexing changed item: %s (Dir: %s)", relative_path, BoolText(false));
    }
  }

  state::LiveEntry entry{relative_path, modified, info.size, std::move(hash), info.is_directory};
  if (writer != nullptr) {
    writer->Add(std::move(entry));
  } else if (auto r = db_.UpsertLive(folder.id, {&entry, 1}); !r) {
    logger::Print("Error updating file index in DB: %s", r.error().message());
  }
  return true;
}

ScanResult Scanner::ScanFolder(const core::Folder& folder) {
  ScanResult result = scanFolder(folder);
  // A stopped scan did not see the whole folder.
  if (result.ok() || !result.status.error().Is(ErrorCode::kCancelled)) {
    std::lock_guard lock(scanned_mu_);
    scanned_.insert(folder.id);
  }
  return result;
}

bool Scanner::HasScanned(const core::FolderID& folder_id) const {
  std::lock_guard lock(scanned_mu_);
  return scanned_.contains(folder_id);
}

ScanResult Scanner::scanFolder(const core::Folder& folder) {
  logger::Print("Starting full scan for folder '%s' (%s)", folder.label, folder.local_path);
  FullScan scan;
  scan.ignore = LoadIgnorePatterns(folder.local_path);
  scan.private_rel = PrivateDirOf(folder);
  if (scan.private_rel) {
    logger::Warn(kScannerTag,
                 "Folder '%s' contains the configuration directory '%s'; it is never synced",
                 folder.label, options_.private_dir.string());
  }
  if (auto index = db_.GetIndex(folder.id)) {
    scan.index = std::move(index).value();
    scan.have_index = true;
  }

  std::optional<Error> critical;
  bool stopped = false;
  {
    RowWriter writer(*this, folder.id);
    WalkOptions wo;
    // The root is looked at through a link: a folder whose root is a link to a directory is
    // scanned, not mistaken for an empty folder.
    wo.follow_root = true;
    wo.list_fault = &options_.list_fault;
    wo.stop = stop_.get_token();
    wo.prune = [&](const std::string& rel, const FileInfo&) {
      return scan.ignore.ShouldIgnore(rel) ||
             (scan.private_rel && IsPrivatePath(rel, *scan.private_rel));
    };
    Walk walk(std::move(wo), [&](const WalkEntry& e) {
      if (e.error != nullptr) {
        logger::Warn(kScannerTag, "Error accessing path '%s': %s (skipping)", e.path,
                     e.error->message());
        if (e.is_root) {
          critical = *e.error;
          return WalkAction::kStop;
        }
        if (e.info != nullptr && e.info->is_directory) scan.inaccessible.push_back(e.rel);
        return WalkAction::kSkip;
      }
      if (e.is_root) {
        if (!e.info->is_directory) {
          critical = Error(ErrorCode::kInvalidArgument, "open " + e.path + ": not a directory");
          logger::Warn(kScannerTag, "Error accessing path '%s': %s (skipping)", e.path,
                       critical->message());
          return WalkAction::kStop;
        }
        return WalkAction::kContinue;
      }
      // Directories were already tested by `prune` before being listed.
      if (!e.info->is_directory &&
          (scan.ignore.ShouldIgnore(e.rel) ||
           (scan.private_rel && IsPrivatePath(e.rel, *scan.private_rel)))) {
        return WalkAction::kSkip;
      }
      scan.seen.insert(e.rel);
      const core::FileMetadata* known = nullptr;
      if (scan.have_index) {
        auto it = scan.index.find(e.rel);
        if (it != scan.index.end() && !it->second.is_deleted) known = &it->second;
      }
      if (indexItem(e.rel, *e.info, folder, known, scan.have_index, &writer)) ++scan.changes;
      return WalkAction::kContinue;
    });
    auto walked = walk.Run(folder.local_path, "");
    stopped = !walked && walked.error().Is(ErrorCode::kCancelled);
  }  // the writer flushes here, before deletion detection reads the rows

  if (critical) {
    logger::Error(kScannerTag, "Critical error walking folder '%s': %s", folder.label,
                  critical->message());
    return ScanResult{scan.changes, *critical};
  }
  if (stopped) {
    // What was not walked was not seen: deletion detection would tombstone it.
    logger::Print("Full scan for folder '%s' stopped. Changes: %d", folder.label, scan.changes);
    return ScanResult{scan.changes, Error(ErrorCode::kCancelled, "scan stopped")};
  }
  // The seen set is complete; release the loaded index before reading the rows again.
  scan.index = {};
  if (options_.after_walk) options_.after_walk(folder);
  scan.changes += detectDeletions(folder, scan);
  logger::Print("Finished full scan for folder '%s'. Changes: %d", folder.label, scan.changes);
  return ScanResult{scan.changes, OkStatus()};
}

int Scanner::detectDeletions(const core::Folder& folder, FullScan& scan) {
  // Every row is read before the first tombstone is written.
  std::vector<std::string> missing;
  Status st = db_.ForEachLivePath(folder.id, [&](std::string path) {
    if (scan.seen.count(path) != 0) return;
    for (const std::string& dir : scan.inaccessible) {
      if (path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                          path[dir.size()] == '/')) {
        return;
      }
    }
    missing.push_back(std::move(path));
  });
  if (!st) {
    logger::Print("Error querying file index for deletions: %s", st.error().message());
    return 0;
  }

  // An item written after the walk passed its directory (a finished download, a save by the
  // user) is on disk but not in the seen set: look again before laying its tombstone.
  const fs::path root(folder.local_path);
  auto still_present = [&](const std::string& rel) {
    std::string prefix;
    std::string_view rest(rel);
    for (;;) {
      auto slash = rest.find('/');
      prefix += rest.substr(0, slash);
      // Ignored items, and those in the configuration directory, are to be tombstoned.
      if (scan.ignore.ShouldIgnore(prefix)) return false;
      if (scan.private_rel && IsPrivatePath(prefix, *scan.private_rel)) return false;
      struct stat st {};
      if (::lstat((root / prefix).c_str(), &st) != 0) return false;
      if (slash == std::string_view::npos) return true;
      if (!S_ISDIR(st.st_mode)) return false;  // the walk does not pass through links
      prefix.push_back('/');
      rest.remove_prefix(slash + 1);
    }
  };
  std::vector<std::string> to_delete;
  to_delete.reserve(missing.size());
  for (std::string& path : missing) {
    if (!still_present(path)) to_delete.push_back(std::move(path));
  }

  // Tombstones are laid in short transactions; their lines are printed once committed. A failed
  // batch is laid again path by path.
  for (std::size_t begin = 0; begin < to_delete.size(); begin += kMaxBatchRows) {
    const std::size_t end = std::min(to_delete.size(), begin + kMaxBatchRows);
    const int64_t t = core::ToUnixSeconds(options_.now());
    auto laid = db_.LayTombstones(
        folder.id, std::span<const std::string>(to_delete).subspan(begin, end - begin), t);
    if (laid) {
      for (std::size_t i = begin; i < end; ++i) {
        PrintTombstone(to_delete[i], (*laid)[i - begin], t);
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) markAsDeleted(folder.id, to_delete[i]);
    }
  }
  return static_cast<int>(to_delete.size());
}

void Scanner::markAsDeleted(const core::FolderID& folder_id, const std::string& relative_path) {
  const int64_t t = core::ToUnixSeconds(options_.now());
  PrintTombstone(relative_path, db_.LayTombstone(folder_id, relative_path, t), t);
}

Status Scanner::ScanSubPath(const std::string& subpath, const core::Folder& folder) {
  logger::Print("Scanning sub-path '%s' in folder '%s'", subpath, folder.label);
  auto base = getRelativePath(folder.local_path, subpath);
  if (!base) return base.error().Wrap("scan sub-path");
  std::string base_rel = std::move(base).value();
  for (char& c : base_rel) {
    if (c == '\\') c = '/';
  }
  if (base_rel == "..")
    return Error::Invalid("scan sub-path: " + subpath + " is outside the folder");
  if (base_rel.size() > 2 && base_rel.compare(0, 3, "../") == 0) {
    return Error::Invalid("scan sub-path: " + subpath + " is outside the folder");
  }
  if (base_rel == ".") base_rel.clear();
  const std::optional<std::string> private_rel = PrivateDirOf(folder);

  RowWriter writer(*this, folder.id);
  WalkOptions wo;
  wo.list_fault = &options_.list_fault;
  Walk walk(std::move(wo), [&](const WalkEntry& e) {
    if (e.error != nullptr) {
      logger::Print("SCANNER: Error scanning subpath '%s': %s", e.path, e.error->message());
      return WalkAction::kSkip;
    }
    if (e.rel.empty()) return WalkAction::kContinue;  // the folder root itself
    // Temporary files are half-written transfers; they never enter the index.
    if (e.info->name.find(kTempSuffix) != std::string::npos) return WalkAction::kSkip;
    if (private_rel && IsPrivatePath(e.rel, *private_rel)) return WalkAction::kSkip;
    indexItem(e.rel, *e.info, folder, nullptr, false, &writer);
    return WalkAction::kContinue;
  });
  (void)walk.Run(subpath, base_rel);
  return OkStatus();
}

int64_t Scanner::CleanupExpiredTombstones() {
  auto removed = db_.CleanupExpiredTombstones(kTombstoneRetentionDays);
  if (!removed) {
    logger::Print("SCANNER: Error cleaning up tombstones: %s", removed.error().message());
    return 0;
  }
  if (*removed > 0) {
    logger::Print("SCANNER: Cleaned up %d expired tombstones (older than %d days)", *removed,
                  kTombstoneRetentionDays);
  }
  return *removed;
}

void Scanner::Stop() { stop_.request_stop(); }

int Scanner::CleanupOrphanedTempFiles() {
  auto folders = db_.ListFolders();
  if (!folders) {
    logger::Print("SCANNER: Error querying folders for temp cleanup: %s",
                  folders.error().message());
    return 0;
  }
  int total = 0;
  for (const core::Folder& folder : *folders) {
    if (stop_.stop_requested()) break;
    const core::Time now = options_.now();
    WalkOptions wo;
    wo.follow_root = true;
    wo.stop = stop_.get_token();
    Walk walk(std::move(wo), [&](const WalkEntry& e) {
      if (e.error != nullptr || e.info->is_directory || !isTempFile(e.info->name)) {
        return WalkAction::kContinue;
      }
      auto final_path = TempFileFinalPath(e.path);
      if (!final_path) return WalkAction::kContinue;
      // Held while the file goes, so that no transfer starts writing it meanwhile.
      util::PathClaims::Claim claim;
      if (options_.claims) {
        // Named as the transfers name it.
        std::string key = *final_path;
        if (auto rel = TempFileFinalPath(e.rel)) {
          if (auto confined = util::ConfinedPath(folder.local_path, *rel)) key = confined->string();
        }
        claim = options_.claims->TryClaim(key);
        if (!claim.held()) return WalkAction::kContinue;
      }
      std::error_code ec;
      if (fs::exists(*final_path, ec) && !ec) {
        if (fs::remove(e.path, ec) && !ec) {
          logger::Print("SCANNER: Removed orphaned temp file '%s' (original exists)", e.path);
          ++total;
        }
        return WalkAction::kContinue;
      }
      const auto age = now - e.info->modified;
      if (age > kStaleTempAge) {
        if (fs::remove(e.path, ec) && !ec) {
          logger::Print(
              "SCANNER: Removed stale temp file '%s' (age: %s)", e.path,
              core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(age)));
          ++total;
        }
      }
      return WalkAction::kContinue;
    });
    Status walked = walk.Run(folder.local_path, "");
    if (!walked && !walked.error().Is(ErrorCode::kCancelled)) {
      logger::Print("SCANNER: Error walking folder '%s' for temp cleanup: %s", folder.label,
                    walked.error().message());
    }
  }
  if (total > 0) logger::Print("SCANNER: Cleaned up %d orphaned temp files", total);
  return total;
}

}  // namespace lorvane::indexing
