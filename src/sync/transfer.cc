#include "sync/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include "logger/logger.h"
#include "sync/file_hash.h"
#include "sync/file_io.h"
#include "sync/ignore.h"

namespace lorvane::sync {
namespace fs = std::filesystem;
namespace {

constexpr char kTag[] = "SYNC";
// Read buffer of block checks, enlarged when a block is larger.
constexpr size_t kCheckBufferSize = 4 * 1024 * 1024;
// Pushes read and send this much at a time through one buffer.
constexpr size_t kPushChunkSize = 128 * 1024;

// Completes a registered transfer on every way out.
class TransferGuard {
 public:
  TransferGuard(StatsTracker& stats, std::string id) : stats_(stats), id_(std::move(id)) {}
  ~TransferGuard() { stats_.CompleteTransfer(id_); }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;

 private:
  StatsTracker& stats_;
  const std::string id_;
};

fs::path tempPathFor(const fs::path& final_path) {
  return fs::path(final_path.string() + kTempSuffix);
}

void removeQuietly(const fs::path& path) { ::unlink(path.c_str()); }

// Copies `length` bytes at `offset` from one file to the same offset of another inside the
// kernel; false when that is not possible (the caller then copies through a buffer).
bool copyRange(int from, int to, int64_t offset, int64_t length) {
  loff_t in = offset, out = offset;
  while (length > 0) {
    ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= n;
  }
  return true;
}

// Creates the temporary file (0644) if missing, without truncating it, and sets its length to
// the expected file length: offset plus size of the last block.
Status sizeTempFile(const fs::path& temp_path, const std::vector<blocks::BlockSignature>& blocks) {
  auto temp = OpenFile(temp_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!temp) return temp.error();
  const int64_t length = blocks.empty() ? 0 : blocks.back().offset + blocks.back().size;
  if (::ftruncate(temp->get(), static_cast<off_t>(length)) != 0) {
    return Error::FromErrno("truncate", temp_path.string());
  }
  return temp->Close();
}

// Which of the peer's blocks the local signature already holds: same place, same size, same
// hashes. The same answer checkAvailableBlocks gives by reading, when the peer cut the file at
// the same block size.
std::vector<bool> matchSignature(const std::vector<blocks::BlockSignature>& remote,
                                 const blocks::FileSignature& local) {
  std::vector<bool> present(remote.size(), false);
  for (size_t i = 0; i < remote.size() && i < local.blocks.size(); ++i) {
    const auto& r = remote[i];
    const auto& l = local.blocks[i];
    present[i] = r.offset == l.offset && r.size == l.size && r.weak_hash == l.weak_hash &&
                 r.strong_hash == l.strong_hash;
  }
  return present;
}

}  // namespace

TransferManager::TransferManager(IPeerClient& client, state::DB& db, StatsTracker& stats,
                                 core::PeerID peer_id, std::string peer_name,
                                 TransferOptions options)
    : client_(client),
      db_(db),
      stats_(stats),
      peer_id_(std::move(peer_id)),
      peer_name_(std::move(peer_name)),
      options_(options) {}

std::vector<bool> checkAvailableBlocks(const fs::path& path,
                                       const std::vector<blocks::BlockSignature>& blocks) {
  std::vector<bool> present(blocks.size(), false);
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return present;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return present;
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buf(kCheckBufferSize);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i];
    if (block.size < 0 || block.offset < 0) continue;
    const auto size = static_cast<size_t>(block.size);
    if (size > buf.size()) buf.resize(size);
    auto got = ReadAt(fd->get(), buf.data(), size, block.offset, path);
    if (!got || *got != size) continue;
    present[i] = blocks::ValidateBlock(std::span<const uint8_t>(buf.data(), size), block);
  }
  return present;
}

Status prepareTempFile(const fs::path& final_path, const fs::path& temp_path,
                       const std::vector<blocks::BlockSignature>& blocks,
                       const std::vector<bool>& in_final, const std::vector<bool>& in_temp) {
  auto temp = OpenFile(temp_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!temp) return temp.error();
  const int64_t length = blocks.empty() ? 0 : blocks.back().offset + blocks.back().size;
  if (::ftruncate(temp->get(), static_cast<off_t>(length)) != 0) {
    return Error::FromErrno("truncate", temp_path.string());
  }
  UniqueFd final_fd;
  bool final_opened = false;
  std::vector<char> buf;
  for (size_t i = 0; i < blocks.size();) {
    if (!in_final[i] || in_temp[i]) {
      ++i;
      continue;
    }
    // A run of adjacent blocks to copy goes in one in-kernel copy.
    size_t end = i + 1;
    while (end < blocks.size() && in_final[end] && !in_temp[end] &&
           blocks[end].offset == blocks[end - 1].offset + blocks[end - 1].size) {
      ++end;
    }
    if (!final_opened) {
      final_opened = true;
      auto opened = OpenFile(final_path, O_RDONLY | O_NONBLOCK);
      if (opened) final_fd = std::move(opened).value();
    }
    if (!final_fd.ok()) break;
    const int64_t start = blocks[i].offset;
    const int64_t length = blocks[end - 1].offset + blocks[end - 1].size - start;
    // A failed copy of a block is caught by the whole-file hash.
    if (!copyRange(final_fd.get(), temp->get(), start, length)) {
      for (size_t k = i; k < end; ++k) {
        buf.resize(static_cast<size_t>(blocks[k].size));
        auto got = ReadAt(final_fd.get(), buf.data(), buf.size(), blocks[k].offset, final_path);
        if (!got || *got != buf.size()) continue;
        (void)WriteAt(temp->get(), std::string_view(buf.data(), buf.size()), blocks[k].offset,
                      temp_path);
      }
    }
    i = end;
  }
  Status synced = SyncFd(temp->get(), temp_path);
  (void)final_fd.Close();
  (void)temp->Close();
  return synced;
}

Status SetTimesAndMode(const fs::path& path, core::Time modified, uint32_t file_mode) {
  Status first;
  const auto since = modified.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    first = Error::FromErrno("chtimes", path.string());
  }
  if (file_mode != 0 && ::chmod(path.c_str(), static_cast<mode_t>(file_mode & 07777)) != 0) {
    if (first) first = Error::FromErrno("chmod", path.string());
  }
  return first;
}

Status TransferManager::SyncFile(const core::FileMetadata& remote, const core::Folder& folder,
                                 const BeforeCommitFn& before_commit) {
  const fs::path final_path = fs::path(folder.local_path) / remote.relative_path;
  if (remote.is_directory) return MakeDirectories(final_path, 0755);

  const fs::path temp_path = tempPathFor(final_path);
  const std::string transfer_id = folder.id + "-" + remote.relative_path;
  stats_.RegisterTransfer(transfer_id, TransferType::kDownload, remote.relative_path, folder.id,
                          folder.label, peer_id_, peer_name_, remote.size);
  TransferGuard guard(stats_, transfer_id);

  if (!Exists(final_path) && !Exists(temp_path)) {
    logger::Debug(kTag, "Fast path: streaming new file '%s' (%d bytes)", remote.relative_path,
                  remote.size);
    return streamDownload(remote, folder, final_path, temp_path, transfer_id, before_commit);
  }

  stats_.SetTransferStatus(transfer_id, kStatusAnalyzing);
  // The final file is signed here while the peer signs its version; the two lists are then
  // compared block by block.
  auto local_signature = std::async(std::launch::async, [&] {
    return blocks::ComputeFileSignature(final_path, blocks::kDefaultBlockSize);
  });
  auto blocks = client_.GetBlockList(folder.id, remote.relative_path, remote.version_hash,
                                     options_.block_list_timeout);
  auto local = local_signature.get();
  if (!blocks) return blocks.error().Wrap("get block list failed");

  const std::vector<bool> in_final =
      local ? matchSignature(*blocks, *local) : std::vector<bool>(blocks->size(), false);
  const std::vector<bool> in_temp = checkAvailableBlocks(temp_path, *blocks);
  std::vector<int32_t> wanted;
  for (size_t i = 0; i < blocks->size(); ++i) {
    if (!in_final[i] && !in_temp[i]) wanted.push_back(static_cast<int32_t>(i));
  }
  // With the length set, the blocks at hand are copied in while the missing ones arrive: the two
  // write disjoint ranges of the temporary file.
  LORVANE_RETURN_IF_ERROR(sizeTempFile(temp_path, *blocks));
  std::future<Status> fetched;
  if (!wanted.empty()) {
    stats_.SetTransferStatus(transfer_id, kStatusTransferring);
    fetched = std::async(std::launch::async, [&] {
      return downloadBlocks(folder.id, remote.relative_path, temp_path, transfer_id, wanted,
                            *blocks);
    });
  }
  Status prepared = prepareTempFile(final_path, temp_path, *blocks, in_final, in_temp);
  // On failure the temporary file stays; the next attempt keeps its valid blocks.
  Status downloaded = fetched.valid() ? fetched.get() : OkStatus();
  if (!prepared) return prepared;
  if (!downloaded) return downloaded;

  stats_.SetTransferStatus(transfer_id, kStatusVerifying);
  auto hash = HashFile(temp_path);
  if (!hash) return hash.error();
  if (*hash != remote.version_hash) {
    removeQuietly(temp_path);
    return Error::Invalid(fmt::format("integrity check failed after download. Expected {}, got {}",
                                      remote.version_hash, *hash));
  }
  if (before_commit) LORVANE_RETURN_IF_ERROR(before_commit());
  LORVANE_RETURN_IF_ERROR(commit(remote, folder, final_path, temp_path));
  logger::Info(kTag, "Downloaded '%s' from %s (%d bytes)", remote.relative_path, peer_name_,
               remote.size);
  return OkStatus();
}

Status TransferManager::downloadBlocks(const core::FolderID& folder_id,
                                       const std::string& relative_path, const fs::path& temp_path,
                                       const std::string& transfer_id,
                                       const std::vector<int32_t>& wanted,
                                       const std::vector<blocks::BlockSignature>& blocks) {
  auto temp = OpenFile(temp_path, O_WRONLY | O_NOFOLLOW);
  if (!temp) return temp.error();
  Status got = client_.RequestBlocks(
      folder_id, relative_path, wanted,
      [&](BlockData& block) -> Status {
        if (!block.success) return Error::Unknown("remote error: " + block.error_message);
        if (block.index < 0 || static_cast<size_t>(block.index) >= blocks.size()) {
          return Error::Invalid("received invalid block index");
        }
        LORVANE_RETURN_IF_ERROR(WriteAt(
            temp->get(), block.data, blocks[static_cast<size_t>(block.index)].offset, temp_path));
        const auto n = static_cast<int64_t>(block.data.size());
        stats_.AddDownloaded(n);
        stats_.UpdateTransfer(transfer_id, n);
        return OkStatus();
      },
      kNoDeadline);
  if (!got) return got;
  return SyncFd(temp->get(), temp_path);
}

Status TransferManager::streamDownload(const core::FileMetadata& remote, const core::Folder& folder,
                                       const fs::path& final_path, const fs::path& temp_path,
                                       const std::string& transfer_id,
                                       const BeforeCommitFn& before_commit) {
  LORVANE_RETURN_IF_ERROR(MakeDirectories(final_path.parent_path(), 0755));
  auto temp = OpenFile(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!temp) return temp.error();
  // The content is hashed as it arrives, in file order, so it is never read back.
  Sha256 hasher;
  int64_t offset = 0;
  bool any_message = false;
  Status got = client_.RequestBlocks(
      folder.id, remote.relative_path, {-1},
      [&](BlockData& piece) -> Status {
        any_message = true;
        if (!piece.success) return Error::Unknown("stream error: " + piece.error_message);
        LORVANE_RETURN_IF_ERROR(WriteAt(temp->get(), piece.data, offset, temp_path));
        hasher.Update(piece.data);
        const auto n = static_cast<int64_t>(piece.data.size());
        offset += n;
        stats_.AddDownloaded(n);
        stats_.UpdateTransfer(transfer_id, n);
        return OkStatus();
      },
      options_.stream_timeout);
  const auto fail = [&](Error error) -> Status {
    (void)temp->Close();
    removeQuietly(temp_path);
    return error;
  };
  if (!got) {
    // A call that failed before delivering anything could not be started.
    return fail(any_message ? got.error() : got.error().Wrap("stream request failed"));
  }
  if (auto synced = SyncFd(temp->get(), temp_path); !synced) return fail(synced.error());
  if (auto closed = temp->Close(); !closed) return fail(closed.error());

  stats_.SetTransferStatus(transfer_id, kStatusVerifying);
  const std::string hash = hasher.FinalHex();
  if (hash != remote.version_hash) {
    return fail(Error::Invalid(
        fmt::format("integrity check failed. Expected {}, got {}", remote.version_hash, hash)));
  }
  if (before_commit) {
    if (auto ready = before_commit(); !ready) return ready;
  }
  if (auto done = commit(remote, folder, final_path, temp_path); !done) {
    removeQuietly(temp_path);
    return done;
  }
  logger::Info(kTag, "Stream downloaded '%s' from %s (%d bytes)", remote.relative_path, peer_name_,
               offset);
  return OkStatus();
}

Status TransferManager::commit(const core::FileMetadata& remote, const core::Folder& folder,
                               const fs::path& final_path, const fs::path& temp_path) {
  // Times and mode go on before the rename, so the final name never shows other ones.
  (void)SetTimesAndMode(temp_path, remote.modified, remote.file_mode);
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return Error::FromErrno("rename " + temp_path.string(), final_path.string());
  }
  (void)db_.UpdateFile(folder.id, remote.relative_path, remote.size, remote.modified,
                       remote.version_hash, false, remote.file_mode);
  return OkStatus();
}

Status TransferManager::PushFile(const core::FileMetadata& local, const core::Folder& folder) {
  if (local.is_directory) {
    auto stream = client_.PushBlocks(options_.push_directory_timeout);
    if (!stream) return Error(ErrorCode::kUnavailable, "failed to start push stream: no stream");
    PushPiece piece;
    piece.folder_id = folder.id;
    piece.relative_path = local.relative_path;
    piece.is_directory = true;
    piece.is_final = true;
    const bool sent = stream->Write(piece);
    auto answer = stream->Finish();
    if (!answer) return answer.error();
    if (!sent) return Error::Unknown("failed to send directory entry");
    if (!answer->success) return Error::Unknown("push failed: " + answer->error_message);
    return OkStatus();
  }

  const fs::path path = fs::path(folder.local_path) / local.relative_path;
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error().Wrap("failed to open local file");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Error::FromErrno("stat", path.string()).Wrap("failed to stat file");
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::Invalid("read " + path.string() + ": not a regular file")
        .Wrap("failed to open local file");
  }
  const int64_t total = st.st_size;
  const std::string transfer_id = folder.id + "-" + local.relative_path + "-push";
  stats_.RegisterTransfer(transfer_id, TransferType::kUpload, local.relative_path, folder.id,
                          folder.label, peer_id_, peer_name_, total);
  TransferGuard guard(stats_, transfer_id);

  auto stream = client_.PushBlocks(options_.push_file_timeout);
  if (!stream) return Error(ErrorCode::kUnavailable, "failed to start push stream: no stream");
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  PushPiece piece;
  piece.folder_id = folder.id;
  piece.relative_path = local.relative_path;
  piece.version_hash = local.version_hash;
  piece.total_size = total;
  piece.modified = local.modified;
  piece.file_mode = local.file_mode;
  std::unique_ptr<char[]> buf(new char[kPushChunkSize]);
  int64_t sent = 0;
  bool sent_final = false;
  while (!sent_final) {
    auto n = ReadSome(fd->get(), buf.get(), kPushChunkSize, path);
    if (!n) return n.error().Wrap("read error");
    if (*n == 0) break;
    piece.offset = sent;
    piece.data = std::string_view(buf.get(), *n);
    // A short read is not the end of a regular file; the size decides, or the next read's 0.
    piece.is_final = sent + static_cast<int64_t>(*n) >= total;
    if (!stream->Write(piece)) {
      auto why = stream->Finish();
      return Error(
          ErrorCode::kUnavailable,
          "failed to send chunk: " + (why ? std::string("stream closed") : why.error().message()));
    }
    sent += static_cast<int64_t>(*n);
    sent_final = piece.is_final;
    stats_.UpdateTransfer(transfer_id, static_cast<int64_t>(*n));
  }
  if (!sent_final) {
    // An empty file (or one that shrank while being read) still gets a final piece carrying its
    // metadata, so the peer creates it and checks its hash.
    piece.offset = sent;
    piece.data = {};
    piece.is_final = true;
    if (!stream->Write(piece)) {
      auto why = stream->Finish();
      return Error(
          ErrorCode::kUnavailable,
          "failed to send chunk: " + (why ? std::string("stream closed") : why.error().message()));
    }
  }
  auto answer = stream->Finish();
  if (!answer) return answer.error().Wrap("failed to complete push");
  if (!answer->success) return Error::Unknown("push rejected: " + answer->error_message);
  logger::Info(kTag, "Pushed '%s' to %s (%d bytes)", local.relative_path, peer_name_, sent);
  return OkStatus();
}

Status TransferManager::PushDelete(const core::FileMetadata& local, const core::Folder& folder) {
  auto answer = client_.PushDelete(folder.id, local.relative_path, local.modified,
                                   local.version_hash, options_.push_delete_timeout);
  if (!answer) return answer.error().Wrap("push delete failed");
  if (!answer->success) return Error::Unknown("push delete rejected: " + answer->error_message);
  logger::Info(kTag, "Pushed deletion of '%s' to %s", local.relative_path, peer_name_);
  return OkStatus();
}

Status TransferManager::PushRename(const core::FileMetadata& local, const std::string& source_path,
                                   const core::Folder& folder) {
  auto answer = client_.PushRename(folder.id, source_path, local.relative_path, local.modified,
                                   local.file_mode, options_.push_rename_timeout);
  if (!answer) return answer.error().Wrap("push rename failed");
  if (!answer->success) return Error::Unknown("push rename rejected: " + answer->error_message);
  logger::Info(kTag, "Pushed rename '%s' -> '%s' to %s", source_path, local.relative_path,
               peer_name_);
  return OkStatus();
}

}  // namespace lorvane::sync
