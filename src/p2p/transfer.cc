// The five calls that move file content and file-system changes: GetBlockList, RequestBlocks,
// PushBlocks, PushDelete, PushRename.

#include <fcntl.h>
#include <grpc/slice.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "blocks/signature.h"
#include "config/files.h"
#include "logger/logger.h"
#include "p2p/auth.h"
#include "p2p/block_bytes.h"
#include "p2p/files.h"
#include "p2p/service.h"
#include "sync/deletion.h"
#include "sync/file_hash.h"
#include "sync/ignore.h"

namespace lorvane::p2p {
namespace fs = std::filesystem;
namespace {

constexpr char kTag[] = "P2P";
// Whole-file reads of a file at least this large tell the kernel to read ahead generously.
constexpr int64_t kSequentialHintSize = 1024 * 1024;
// The answer to a second writer of a path while a push or a rename writes it.
constexpr char kTargetBusy[] = "another transfer is writing this file";

grpc::Status status(grpc::StatusCode code, std::string text) {
  return grpc::Status(code, std::move(text));
}

// Completes a registered transfer on every way out of a call.
class TransferGuard {
 public:
  explicit TransferGuard(sync::IStatsTracker& stats) : stats_(stats) {}
  ~TransferGuard() {
    if (!id_.empty()) stats_.CompleteTransfer(id_);
  }
  void Register(const std::string& id, sync::TransferType type, const std::string& path,
                const std::string& folder_id, const core::PeerID& peer, int64_t size) {
    stats_.RegisterTransfer(id, type, path, folder_id, folder_id, peer, peer, size);
    id_ = id;
  }
  const std::string& id() const { return id_; }

 private:
  sync::IStatsTracker& stats_;
  std::string id_;
};

// A piece of a RequestBlocks answer, read straight into the buffer its message then carries.
class ResponsePiece {
 public:
  // Room for up to `capacity` bytes of data; the previous buffer may still be on its way out.
  char* Reserve(size_t capacity) {
    data_ = grpc::Slice(grpc_slice_malloc(capacity), grpc::Slice::STEAL_REF);
    size_ = 0;
    return reinterpret_cast<char*>(const_cast<uint8_t*>(data_.begin()));
  }
  // The first `size` reserved bytes are the piece's data.
  void SetSize(size_t size) { size_ = size; }
  grpc::ByteBuffer Message(int32_t index) const { return EncodeBlockResponse(index, data_, size_); }

 private:
  grpc::Slice data_;
  size_t size_ = 0;
};

// Reads up to `size` bytes at `offset`; a short count means end of file.
Result<size_t> readAt(int fd, char* buf, size_t size, int64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", "file");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status writeAt(int fd, const std::string& data, int64_t offset) {
  if (offset < 0) return Error::Invalid("negative offset");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", "file");
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

void removeQuietly(const fs::path& path) { ::unlink(path.c_str()); }

fs::path pushTempPath(const fs::path& target) {
  return fs::path(target.string() + sync::kPushTempSuffix);
}

}  // namespace

grpc::Status PeerService::GetBlockList(grpc::ServerContext* ctx, const pb::BlockListRequest* req,
                                       pb::BlockListResponse* resp) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) return status(grpc::StatusCode::UNAUTHENTICATED, "auth failed");
  ResolvedFolder folder;
  if (auto st = resolveLocalFolder(req->folder_id(), *caller, &folder); !st.ok()) return st;
  auto path = ConfinedPath(folder.local_path, req->relative_path());
  if (!path || !folder.Open(req->relative_path())) {
    return status(grpc::StatusCode::PERMISSION_DENIED, "path traversal detected");
  }

  auto sig = blocks::ComputeFileSignature(*path, blocks::kDefaultBlockSize);
  if (!sig) {
    if (sig.error().Is(ErrorCode::kNotFound)) {
      return status(grpc::StatusCode::NOT_FOUND, "file not found");
    }
    logger::Error(kTag, "Sig computation failed: %s", sig.error().message());
    return status(grpc::StatusCode::INTERNAL, "io error");
  }
  resp->mutable_blocks()->Reserve(static_cast<int>(sig->blocks.size()));
  for (const auto& block : sig->blocks) {
    pb::BlockInfo* info = resp->add_blocks();
    info->set_offset(block.offset);
    info->set_size(block.size);
    info->set_weak_hash(block.weak_hash);
    info->set_strong_hash(block.strong_hash);
  }
  return grpc::Status::OK;
}

grpc::Status PeerService::requestBlocks(
    grpc::ServerContext* ctx,
    grpc::ServerSplitStreamer<pb::BlockRequest, grpc::ByteBuffer>* writer) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) return status(grpc::StatusCode::UNAUTHENTICATED, "auth failed");
  const core::PeerID peer = *caller;
  ActivityTicker activity(*this, peer);
  activity.Report();
  pb::BlockRequest request;
  if (!writer->Read(&request)) return status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
  const pb::BlockRequest* req = &request;

  ResolvedFolder folder;
  if (auto st = resolveLocalFolder(req->folder_id(), peer, &folder); !st.ok()) return st;
  if (!folder.Open(req->relative_path())) {
    return status(grpc::StatusCode::PERMISSION_DENIED, "invalid path");
  }
  bool refused = false;
  auto fd = OpenConfinedFile(folder.local_path, req->relative_path(), &refused);
  if (!fd) {
    if (refused) return status(grpc::StatusCode::PERMISSION_DENIED, "invalid path");
    return status(grpc::StatusCode::NOT_FOUND, "file open failed");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return status(grpc::StatusCode::INTERNAL, "file stat failed");
  const int64_t file_size = st.st_size;
  const std::string& rel = req->relative_path();
  const std::string transfer_id = fmt::format("{}-{}-upload", req->folder_id(), rel);
  TransferGuard transfer(s_.stats_);

  // Pieces are read straight into the buffers their messages carry. The last message goes out
  // together with the call's status, so a small file takes one write on the wire: whole-file
  // mode reads one piece ahead to know which piece is the last, block mode knows it from the
  // request.
  ResponsePiece piece;
  if (req->block_indices_size() == 1 && req->block_indices(0) == -1) {
    logger::Debug(kTag, "Streaming entire file '%s' to %s (fast path)", rel, peer);
    transfer.Register(transfer_id, sync::TransferType::kUpload, rel, req->folder_id(), peer,
                      file_size);
    if (file_size >= kSequentialHintSize) ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    ResponsePiece next;
    // Reads the next piece into `into`; its size (0 at end of file), or -1 with errno set.
    // Pieces are as long as what the file still holds by its size, up to a chunk; once that is
    // read, one byte is asked for to find the end (a file that grew meanwhile goes on in
    // chunks). A small file thus never has a whole chunk allocated and cleared for it.
    int64_t left = file_size;
    const auto read_piece = [&](ResponsePiece& into) -> ssize_t {
      activity.Tick();
      const size_t want = left > 0    ? static_cast<size_t>(std::min<int64_t>(left, kChunkSize))
                          : left == 0 ? 1
                                      : kChunkSize;
      char* data = into.Reserve(want);
      ssize_t n;
      do {
        n = ::read(fd->get(), data, want);
      } while (n < 0 && errno == EINTR);
      into.SetSize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n > 0) {
        left = left > 0 ? left - n : -1;  // read past its size: it grew, go on in chunks
        s_.stats_.AddUploaded(n);
        s_.stats_.UpdateTransfer(transfer_id, n);
      }
      return n;
    };
    const auto read_error = [](int err) {
      return status(grpc::StatusCode::INTERNAL, fmt::format("read error: {}", std::strerror(err)));
    };
    ssize_t n = read_piece(piece);
    if (n < 0) return read_error(errno);
    if (n == 0) return grpc::Status::OK;
    while (true) {
      const ssize_t ahead = read_piece(next);
      const int err = errno;
      if (ahead == 0) {
        writer->WriteLast(piece.Message(0), grpc::WriteOptions());
        return grpc::Status::OK;
      }
      if (!writer->Write(piece.Message(0))) {
        return status(grpc::StatusCode::UNAVAILABLE, "send failed");
      }
      if (ahead < 0) return read_error(err);
      std::swap(piece, next);
    }
  }

  // The blocks are those of the signature at the default block size: consecutive pieces of that
  // size, the last one shorter. They follow from the file's length, so the file is not read and
  // hashed just to find where they lie.
  constexpr int64_t kBlockSize = blocks::kDefaultBlockSize;
  const int64_t block_count = (file_size + kBlockSize - 1) / kBlockSize;
  transfer.Register(transfer_id, sync::TransferType::kUpload, rel, req->folder_id(), peer,
                    file_size);
  logger::Debug(kTag, "Sending %d blocks of '%s' to %s", req->block_indices_size(), rel, peer);
  // Each block is answered at most once, so a request never reads more than the file holds.
  int last = -1;  // position of the last index that is answered
  std::vector<bool> asked(static_cast<size_t>(block_count));
  for (int i = 0; i < req->block_indices_size(); ++i) {
    const int32_t index = req->block_indices(i);
    if (index < 0 || index >= block_count) continue;
    if (asked[static_cast<size_t>(index)]) {
      return status(grpc::StatusCode::INVALID_ARGUMENT, "duplicate block index");
    }
    asked[static_cast<size_t>(index)] = true;
    last = i;
  }
  for (int i = 0; i <= last; ++i) {
    const int32_t index = req->block_indices(i);
    activity.Tick();
    if (index < 0 || index >= block_count) continue;
    const int64_t offset = index * kBlockSize;
    const int64_t size = std::min(kBlockSize, file_size - offset);
    // A block cut short by a shrinking file is sent at its full size; the whole-file hash at the
    // receiver catches it.
    char* data = piece.Reserve(static_cast<size_t>(size));
    auto got = readAt(fd->get(), data, static_cast<size_t>(size), offset);
    if (!got) return status(grpc::StatusCode::INTERNAL, "read error");
    std::memset(data + *got, 0, static_cast<size_t>(size) - *got);
    piece.SetSize(static_cast<size_t>(size));
    s_.stats_.AddUploaded(size);
    s_.stats_.UpdateTransfer(transfer_id, size);
    if (i == last) {
      writer->WriteLast(piece.Message(index), grpc::WriteOptions());
    } else if (!writer->Write(piece.Message(index))) {
      return status(grpc::StatusCode::UNAVAILABLE, "send failed");
    }
  }
  return grpc::Status::OK;
}

grpc::Status PeerService::PushBlocks(grpc::ServerContext* ctx,
                                     grpc::ServerReader<pb::PushBlockRequest>* reader,
                                     pb::PushBlockResponse* resp) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) return status(grpc::StatusCode::UNAUTHENTICATED, "auth failed");
  const core::PeerID peer = *caller;
  ActivityTicker activity(*this, peer);
  activity.Report();

  // Taken from the first piece; later pieces only add data at their offsets.
  pb::PushBlockRequest first;
  bool have_first = false;
  fs::path target, temp;
  std::optional<TargetClaim> claim;
  UniqueFd file;
  TransferGuard transfer(s_.stats_);
  int64_t received = 0;
  const auto discard = [&] {
    (void)file.Close();
    removeQuietly(temp);
  };

  pb::PushBlockRequest piece;
  while (true) {
    activity.Tick();
    if (!reader->Read(&piece)) {
      if (ctx->IsCancelled()) {
        if (file.get() >= 0) discard();
        return status(grpc::StatusCode::CANCELLED, "context canceled");
      }
      break;  // the client half-closed
    }
    if (!have_first) {
      have_first = true;
      first = piece;
      ResolvedFolder folder;
      if (!resolveLocalFolder(first.folder_id(), peer, &folder).ok()) {
        return status(grpc::StatusCode::NOT_FOUND, "folder not found or access denied");
      }
      auto path = ConfinedPath(folder.local_path, first.relative_path());
      if (!path || !folder.Open(first.relative_path())) {
        return status(grpc::StatusCode::PERMISSION_DENIED, "invalid path");
      }
      target = *path;
      if (first.is_directory()) {
        if (!config::MakeDirectories(target, 0755)) {
          return status(grpc::StatusCode::INTERNAL, "failed to create directory");
        }
        resp->set_success(true);
        return grpc::Status::OK;
      }
      if (first.total_size() < 0) return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid size");
      if (!config::MakeDirectories(target.parent_path(), 0755)) {
        return status(grpc::StatusCode::INTERNAL, "failed to create parent directory");
      }
      if (struct statvfs fsinfo{};
          ::statvfs(target.parent_path().c_str(), &fsinfo) == 0 &&
          static_cast<uint64_t>(first.total_size()) > uint64_t{fsinfo.f_bavail} * fsinfo.f_frsize) {
        return status(grpc::StatusCode::RESOURCE_EXHAUSTED, "not enough disk space");
      }
      claim.emplace(*this, target.string());
      if (!claim->held()) return status(grpc::StatusCode::ABORTED, kTargetBusy);
      temp = pushTempPath(target);
      auto created = CreateTempFile(temp);
      if (!created) {
        return status(grpc::StatusCode::INTERNAL,
                      "failed to create temp file: " + created.error().message());
      }
      file = std::move(created).value();
      transfer.Register(fmt::format("{}-{}-push", first.folder_id(), first.relative_path()),
                        sync::TransferType::kDownload, first.relative_path(), first.folder_id(),
                        peer, first.total_size());
      logger::Debug(kTag, "PushBlocks started for '%s' from %s (size: %d)", first.relative_path(),
                    peer, first.total_size());
    }
    if (!piece.data().empty()) {
      // Pieces may come in any order, but only within the size the push announced; with the
      // check before hashing below, hashing never costs more than the bytes received.
      if (piece.offset() < 0 ||
          piece.offset() > first.total_size() - static_cast<int64_t>(piece.data().size())) {
        discard();
        return status(grpc::StatusCode::INVALID_ARGUMENT, "piece beyond the announced size");
      }
      if (!writeAt(file.get(), piece.data(), piece.offset())) {
        discard();
        return status(grpc::StatusCode::INTERNAL, "write failed");
      }
      const auto n = static_cast<int64_t>(piece.data().size());
      s_.stats_.AddDownloaded(n);
      s_.stats_.UpdateTransfer(transfer.id(), n);
      received += n;
    }
    if (piece.is_final()) break;
  }
  if (file.get() < 0) {
    resp->set_success(true);  // nothing was sent
    return grpc::Status::OK;
  }

  // The temporary file reaches the disk before it can replace the target, so a crash never
  // leaves a short file under the final name.
  if (::fsync(file.get()) != 0 || !file.Close()) {
    discard();
    return status(grpc::StatusCode::INTERNAL, "write failed");
  }
  const auto fail = [&](std::string message) {
    removeQuietly(temp);
    resp->set_success(false);
    resp->set_error_message(std::move(message));
    return grpc::Status::OK;
  };
  if (received < first.total_size()) {
    return fail(
        fmt::format("incomplete push: received {} of {} bytes", received, first.total_size()));
  }
  auto hash = sync::HashFile(temp);
  if (!hash) return fail("hash computation failed: " + hash.error().message());
  if (*hash != first.version_hash()) {
    return fail(
        fmt::format("hash mismatch: expected {}, got {}", Echoed(first.version_hash()), *hash));
  }
  struct stat st {};
  const int64_t size = ::stat(temp.c_str(), &st) == 0 ? st.st_size : first.total_size();
  const core::Time modified = FromTimestamp(first.modified());
  const uint32_t mode = first.file_mode() & sync::kPermissionBits;
  // Times and mode go on before the rename, so the final name never shows other ones.
  (void)SetTimesAndMode(temp, modified, mode);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("rename failed: rename {} {}: {}", temp.string(), target.string(),
                            std::strerror(errno)));
  }
  ResolvedFolder folder;
  if (resolveLocalFolder(first.folder_id(), peer, &folder).ok()) {
    if (auto indexed = s_.db_.UpdateFile(folder.local_id, first.relative_path(), size, modified,
                                         first.version_hash(), false, mode);
        !indexed) {
      logger::Error(kTag, "Failed to index %s: %s", first.relative_path(),
                    indexed.error().message());
    }
  }
  logger::Info(kTag, "PushBlocks completed for '%s' from %s (%d bytes)", first.relative_path(),
               peer, received);
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status PeerService::PushDelete(grpc::ServerContext* ctx, const pb::PushDeleteRequest* req,
                                     pb::PushDeleteResponse* resp) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) return status(grpc::StatusCode::UNAUTHENTICATED, "auth failed");
  const core::PeerID peer = *caller;
  const auto refuse = [&](std::string message) {
    resp->set_success(false);
    resp->set_error_message(std::move(message));
    return grpc::Status::OK;
  };
  ResolvedFolder folder;
  if (!resolveLocalFolder(req->folder_id(), peer, &folder).ok()) {
    return refuse("folder not found or access denied");
  }
  auto path = ConfinedPath(folder.local_path, req->relative_path());
  if (!path || !folder.Open(req->relative_path())) return refuse("invalid path");
  const std::string& rel = req->relative_path();
  logger::Info(kTag, "PushDelete for '%s' from %s", rel, peer);

  // What this node knew before the deletion decides what the deletion may remove.
  auto known = sync::LoadKnownEntries(s_.db_, folder.local_id, rel);
  if (!known) return refuse("failed to create tombstone: " + known.error().message());
  const core::Time deleted_at = FromTimestamp(req->deleted_at());
  if (auto marked = s_.db_.MarkDeleted(folder.local_id, rel, deleted_at, req->version_hash());
      !marked) {
    return refuse("failed to create tombstone: " + marked.error().message());
  }
  sync::DeletionOutcome outcome = sync::ApplyPeerDeletion(*path, rel, deleted_at, *known);
  if (!outcome.first_error) {
    logger::Warn(kTag, "PushDelete warning - failed to remove file: %s",
                 outcome.first_error.error().message());
  }
  if (!outcome.target_gone) {
    // Something under the path is newer than the deletion or unknown to the peer: the index must
    // keep describing what is on disk, not announce a deletion that did not happen.
    if (auto restored = sync::RestoreIndexRow(s_.db_, folder.local_id, rel, *known); !restored) {
      logger::Error(kTag, "Failed to restore the index row of %s: %s", rel,
                    restored.error().message());
    }
  }
  if (outcome.kept > 0) {
    logger::Info(kTag,
                 "PushDelete kept %d entries under '%s' that changed after the deletion or "
                 "were unknown to %s",
                 outcome.kept, rel, peer);
  }
  logger::Info(kTag, "PushDelete completed for '%s' from %s", rel, peer);
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status PeerService::PushRename(grpc::ServerContext* ctx, const pb::PushRenameRequest* req,
                                     pb::PushRenameResponse* resp) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) return status(grpc::StatusCode::UNAUTHENTICATED, "auth failed");
  const core::PeerID peer = *caller;
  const auto refuse = [&](std::string message) {
    resp->set_success(false);
    resp->set_error_message(std::move(message));
    return grpc::Status::OK;
  };
  ResolvedFolder folder;
  if (!resolveLocalFolder(req->folder_id(), peer, &folder).ok()) {
    return refuse("folder not found or access denied");
  }
  auto source = ConfinedPath(folder.local_path, req->source_path());
  auto destination = ConfinedPath(folder.local_path, req->destination_path());
  if (!source || !destination || !folder.Open(req->source_path()) ||
      !folder.Open(req->destination_path())) {
    return refuse("invalid path");
  }
  logger::Info(kTag, "PushRename for '%s' -> '%s' from %s", req->source_path(),
               req->destination_path(), peer);
  TargetClaim claim(*this, destination->string());
  if (!claim.held()) return refuse(kTargetBusy);

  if (auto made = config::MakeDirectories(destination->parent_path(), 0755); !made) {
    return refuse("failed to create directory: " + made.error().message());
  }
  // The copy is written under a temporary name and renamed into place only when complete, so a
  // failed copy never leaves a partial destination to be indexed and spread.
  const fs::path temp = pushTempPath(*destination);
  if (auto copied = copyFile(*source, temp); !copied) {
    removeQuietly(temp);
    return refuse("failed to copy file: " + copied.error().message());
  }
  const core::Time modified = FromTimestamp(req->modified());
  const uint32_t mode = req->file_mode() & sync::kPermissionBits;
  (void)SetTimesAndMode(temp, modified, mode);
  auto hash = sync::HashFile(temp);
  if (!hash) {
    removeQuietly(temp);
    return refuse("hash failed: " + hash.error().message());
  }
  struct stat st {};
  const int64_t size = ::stat(temp.c_str(), &st) == 0 ? st.st_size : 0;
  if (::rename(temp.c_str(), destination->c_str()) != 0) {
    const int err = errno;
    removeQuietly(temp);
    return refuse(fmt::format("failed to copy file: rename {} {}: {}", temp.string(),
                              destination->string(), std::strerror(err)));
  }
  if (auto indexed = s_.db_.UpdateFile(folder.local_id, req->destination_path(), size, modified,
                                       *hash, false, mode);
      !indexed) {
    logger::Error(kTag, "Failed to index %s: %s", req->destination_path(),
                  indexed.error().message());
  }
  s_.stats_.AddDownloaded(size);
  logger::Info(kTag, "PushRename completed for '%s' -> '%s' from %s", req->source_path(),
               req->destination_path(), peer);
  resp->set_success(true);
  return grpc::Status::OK;
}

}  // namespace lorvane::p2p
