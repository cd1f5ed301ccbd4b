#include "sync/apply.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/time_format.h"
#include "indexing/ignore.h"
#include "logger/logger.h"
#include "sync/deletion.h"
#include "util/echo.h"
#include "util/files.h"
#include "util/sha256.h"

namespace lorvane::sync {
namespace fs = std::filesystem;
namespace {

// These lines belong to the peer calls that push, and keep their tag.
constexpr char kTag[] = "P2P";

void removeQuietly(const fs::path& path) { ::unlink(path.c_str()); }

fs::path pushTempPath(const fs::path& target) {
  return fs::path(target.string() + indexing::kPushTempSuffix);
}

}  // namespace

Status ApplyPushedDirectory(const fs::path& target) {
  if (!util::MakeDirectories(target, 0755))
    return Error(ErrorCode::kIo, "failed to create directory");
  return OkStatus();
}

Status PushedFile::PrepareTarget(const fs::path& target, int64_t total_size) {
  if (!util::MakeDirectories(target.parent_path(), 0755)) {
    return Error(ErrorCode::kIo, "failed to create parent directory");
  }
  if (struct statvfs fsinfo{};
      ::statvfs(target.parent_path().c_str(), &fsinfo) == 0 &&
      static_cast<uint64_t>(total_size) > uint64_t{fsinfo.f_bavail} * fsinfo.f_frsize) {
    return Error(ErrorCode::kNoSpace, "not enough disk space");
  }
  return OkStatus();
}

Result<std::unique_ptr<PushedFile>> PushedFile::Create(fs::path target, int64_t total_size) {
  fs::path temp = pushTempPath(target);
  auto created = util::CreateTempFile(temp);
  if (!created) return created.error().Wrap("failed to create temp file");
  return std::unique_ptr<PushedFile>(
      new PushedFile(std::move(target), std::move(temp), std::move(created).value(), total_size));
}

PushedFile::PushedFile(fs::path target, fs::path temp, util::UniqueFd file, int64_t total_size)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      file_(std::move(file)),
      total_size_(total_size) {}

PushedFile::~PushedFile() {
  if (!done_) discard();
}

void PushedFile::discard() {
  (void)file_.Close();
  removeQuietly(temp_);
}

Status PushedFile::Write(std::string_view data, int64_t offset) {
  // Only within the size the push announced: with the size check before hashing, hashing never
  // costs more than the bytes received.
  if (offset < 0 || offset > total_size_ - static_cast<int64_t>(data.size())) {
    return Error::Invalid("piece beyond the announced size");
  }
  if (!util::WriteAt(file_.get(), data, offset, temp_))
    return Error(ErrorCode::kIo, "write failed");
  received_ += static_cast<int64_t>(data.size());
  return OkStatus();
}

Status PushedFile::Flush() {
  // The temporary file reaches the disk before it can replace the target, so a crash never
  // leaves a short file under the final name.
  if (::fsync(file_.get()) != 0 || !file_.Close()) return Error(ErrorCode::kIo, "write failed");
  return OkStatus();
}

Result<int64_t> PushedFile::Complete(const std::string& version_hash, core::Time modified,
                                     uint32_t file_mode) {
  if (received_ < total_size_) {
    return Error::Invalid(
        fmt::format("incomplete push: received {} of {} bytes", received_, total_size_));
  }
  auto hash = util::HashFile(temp_);
  if (!hash) return hash.error().Wrap("hash computation failed");
  if (*hash != version_hash) {
    return Error::Invalid(
        fmt::format("hash mismatch: expected {}, got {}", util::Echoed(version_hash), *hash));
  }
  struct stat st {};
  const int64_t size = ::stat(temp_.c_str(), &st) == 0 ? st.st_size : total_size_;
  // Times and mode go on before the rename, so the final name never shows other ones.
  (void)util::SetTimesAndMode(temp_, modified, file_mode);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return Error::FromErrno("rename " + temp_.string(), target_.string()).Wrap("rename failed");
  }
  done_ = true;
  return size;
}

Result<PushVerdict> JudgePushedVersion(state::DB& db, const core::FolderID& folder_id,
                                       const fs::path& target, const std::string& relative_path,
                                       const std::string& version_hash, core::Time modified) {
  auto rows = db.GetEntriesUnder(folder_id, relative_path);
  if (!rows) return rows.error();
  auto it = rows->find(relative_path);
  const state::StoredEntry* row = it == rows->end() ? nullptr : &it->second;
  // Whole seconds, as the index keeps them and as planning compares them; an equal time keeps
  // the pushed version, as planning keeps a live entry over a tombstone of the same second.
  const int64_t pushed = core::ToUnixSeconds(modified);
  struct stat st {};
  const bool on_disk = ::lstat(target.c_str(), &st) == 0;
  if (on_disk && S_ISDIR(st.st_mode)) return PushVerdict::kApply;  // the rename will refuse
  if (row != nullptr && row->is_deleted) {
    return row->modified_unix > pushed ? PushVerdict::kDeletedLater : PushVerdict::kApply;
  }
  if (row != nullptr && !row->is_directory && !on_disk) {
    // Indexed but gone: a deletion the watcher records in a moment, with the present time.
    if (row->version_hash == version_hash) return PushVerdict::kAlreadyHere;
    return core::NowUnix() > pushed ? PushVerdict::kDeletedLater : PushVerdict::kApply;
  }
  if (!on_disk) return PushVerdict::kApply;
  if (row == nullptr || row->is_directory || row->size != st.st_size ||
      row->modified_unix != st.st_mtim.tv_sec) {
    // Changed on disk since it was indexed (or not indexed yet): the file's own time counts.
    return st.st_mtim.tv_sec >= pushed ? PushVerdict::kNewerHere : PushVerdict::kApply;
  }
  if (row->version_hash == version_hash) return PushVerdict::kAlreadyHere;
  if (row->modified_unix == pushed) return PushVerdict::kConflictHere;
  return row->modified_unix > pushed ? PushVerdict::kNewerHere : PushVerdict::kApply;
}

std::string RefusalText(PushVerdict verdict) {
  switch (verdict) {
    case PushVerdict::kDeletedLater:
      return "local deletion is newer";
    case PushVerdict::kNewerHere:
      return "local version is newer";
    case PushVerdict::kConflictHere:
      return "another version of the same second is here";
    case PushVerdict::kApply:
    case PushVerdict::kAlreadyHere:
      break;
  }
  return "";
}

void RecordPushedFile(state::DB& db, const core::FolderID& folder_id,
                      const std::string& relative_path, int64_t size, core::Time modified,
                      const std::string& version_hash, uint32_t file_mode) {
  if (auto indexed =
          db.UpdateFile(folder_id, relative_path, size, modified, version_hash, false, file_mode);
      !indexed) {
    logger::Error(kTag, "Failed to index %s: %s", relative_path, indexed.error().message());
  }
}

Status ApplyPushedDelete(state::DB& db, const core::FolderID& folder_id, const fs::path& target,
                         const std::string& rel, core::Time deleted_at,
                         const std::string& version_hash, const core::PeerID& from) {
  // What this node knew before the deletion decides what the deletion may remove.
  auto known = LoadKnownEntries(db, folder_id, rel);
  if (!known) return known.error().Wrap("failed to create tombstone");
  if (auto marked = db.MarkDeleted(folder_id, rel, deleted_at, version_hash); !marked) {
    return marked.error().Wrap("failed to create tombstone");
  }
  DeletionOutcome outcome = ApplyPeerDeletion(target, rel, deleted_at, *known);
  if (!outcome.first_error) {
    logger::Warn(kTag, "PushDelete warning - failed to remove file: %s",
                 outcome.first_error.error().message());
  }
  if (!outcome.target_gone) {
    // Something under the path is newer than the deletion or unknown to the peer: the index must
    // keep describing what is on disk, not announce a deletion that did not happen.
    if (auto restored = RestoreIndexRow(db, folder_id, rel, *known); !restored) {
      logger::Error(kTag, "Failed to restore the index row of %s: %s", rel,
                    restored.error().message());
    }
  }
  if (outcome.kept > 0) {
    logger::Info(kTag,
                 "PushDelete kept %d entries under '%s' that changed after the deletion or "
                 "were unknown to %s",
                 outcome.kept, rel, from);
  }
  return OkStatus();
}

Result<int64_t> ApplyPushedRename(state::DB& db, const core::FolderID& folder_id,
                                  const fs::path& source, const fs::path& destination,
                                  const std::string& destination_rel, core::Time modified,
                                  uint32_t file_mode) {
  if (auto made = util::MakeDirectories(destination.parent_path(), 0755); !made) {
    return made.error().Wrap("failed to create directory");
  }
  // The copy is written under a temporary name and renamed into place only when complete, so a
  // failed copy never leaves a partial destination to be indexed and spread.
  const fs::path temp = pushTempPath(destination);
  if (auto copied = util::copyFile(source, temp); !copied) {
    removeQuietly(temp);
    return copied.error().Wrap("failed to copy file");
  }
  (void)util::SetTimesAndMode(temp, modified, file_mode);
  auto hash = util::HashFile(temp);
  if (!hash) {
    removeQuietly(temp);
    return hash.error().Wrap("hash failed");
  }
  struct stat st {};
  const int64_t size = ::stat(temp.c_str(), &st) == 0 ? st.st_size : 0;
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    Error error = Error::FromErrno("rename " + temp.string(), destination.string());
    removeQuietly(temp);
    return error.Wrap("failed to copy file");
  }
  RecordPushedFile(db, folder_id, destination_rel, size, modified, *hash, file_mode);
  return size;
}

}  // namespace lorvane::sync
