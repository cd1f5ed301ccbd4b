#include "sync/deletion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/files.h"

namespace lorvane::sync {
namespace fs = std::filesystem;
namespace {

class Deleter {
 public:
  Deleter(int64_t deleted_at, const KnownEntries& known) : deleted_at_(deleted_at), known_(known) {}

  // Processes one entry; returns true when it is gone (removed or never there).
  bool visit(const fs::path& path, const std::string& rel, bool top) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      fail(Error::FromErrno("lstat", path.string()));
      return false;
    }
    const bool changed_on_disk = st.st_mtim.tv_sec > deleted_at_;
    if (!S_ISDIR(st.st_mode)) {
      // A transfer's temporary file from before the deletion (an interrupted download, say) is
      // debris rather than content, and would keep the deleted directory alive on this node
      // alone; one written since belongs to a transfer under way and stays.
      if (changed_on_disk || !(knownStale(rel) || isTransferTemp(path))) return keep();
      return remove(path, ::unlink(path.c_str()));
    }
    // Directory: its own time moves whenever entries come and go, so only its contents decide.
    bool all_gone = true;
    std::error_code ec;
    std::vector<std::pair<fs::path, std::string>> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      children.emplace_back(it->path(), rel + "/" + name);
    }
    if (ec) {
      fail(Error::Io(ec, "read directory", path.string()));
      return false;
    }
    for (const auto& [child, child_rel] : children) {
      if (!visit(child, child_rel, false)) all_gone = false;
    }
    if (!all_gone) return false;
    if (!top && !knownLive(rel)) return keep();
    return remove(path, ::rmdir(path.c_str()));
  }

  DeletionOutcome outcome;

 private:
  bool knownLive(const std::string& rel) const {
    auto it = known_.find(rel);
    return it != known_.end() && !it->second.is_deleted;
  }
  bool knownStale(const std::string& rel) const {
    auto it = known_.find(rel);
    return it != known_.end() && !it->second.is_deleted && it->second.modified_unix <= deleted_at_;
  }
  static bool isTransferTemp(const fs::path& path) {
    return path.filename().string().find(util::kTempSuffix) != std::string::npos;
  }
  bool keep() {
    ++outcome.kept;
    return false;
  }
  bool remove(const fs::path& path, int rc) {
    if (rc == 0 || errno == ENOENT) {
      if (rc == 0) ++outcome.removed;
      return true;
    }
    fail(Error::FromErrno("remove", path.string()));
    return false;
  }
  void fail(Error error) {
    if (outcome.first_error) outcome.first_error = std::move(error);
  }

  const int64_t deleted_at_;
  const KnownEntries& known_;
};

}  // namespace

Result<KnownEntries> LoadKnownEntries(state::DB& db, const core::FolderID& folder_id,
                                      const std::string& relative_path) {
  return db.GetEntriesUnder(folder_id, relative_path);
}

Status RestoreIndexRow(state::DB& db, const core::FolderID& folder_id,
                       const std::string& relative_path, const KnownEntries& known) {
  auto it = known.find(relative_path);
  return db.RestoreEntry(folder_id, relative_path, it == known.end() ? nullptr : &it->second);
}

DeletionOutcome ApplyPeerDeletion(const fs::path& target, const std::string& relative_path,
                                  core::Time deleted_at, const KnownEntries& known) {
  Deleter deleter(core::ToUnixSeconds(deleted_at), known);
  deleter.outcome.target_gone = deleter.visit(target, relative_path, true);
  return std::move(deleter.outcome);
}

}  // namespace lorvane::sync
