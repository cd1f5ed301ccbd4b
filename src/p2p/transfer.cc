// The five calls that move file content and file-system changes: GetBlockList, RequestBlocks,
// PushBlocks, PushDelete, PushRename.

#include <fcntl.h>
#include <grpc/slice.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <sys/stat.h>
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
#include "indexing/ignore.h"
#include "logger/logger.h"
#include "p2p/auth.h"
#include "p2p/block_bytes.h"
#include "p2p/service.h"
#include "sync/apply.h"
#include "util/file_io.h"
#include "util/files.h"

namespace lorvane::p2p {
namespace fs = std::filesystem;
using util::ConfinedPath;
using util::OpenConfinedFile;
namespace {

constexpr char kTransferTag[] = "P2P";
// Whole-file reads of a file at least this large tell the kernel to read ahead generously.
constexpr int64_t kSequentialHintSize = 1024 * 1024;
// The answer to a second writer of a path while a download, a push or a rename writes it.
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
  // `folder_id` is this node's id of the folder, which its cooldowns and its view of what
  // the peer fetches are kept under.
  void Register(const std::string& id, sync::TransferType type, const std::string& path,
                const core::FolderID& folder_id, const core::PeerID& peer, int64_t size,
                const std::string& version_hash = {}) {
    stats_.RegisterTransfer(id, type, path, folder_id, folder_id, peer, peer, size);
    if (!version_hash.empty()) stats_.SetTransferVersion(id, version_hash);
    id_ = id;
  }
  const std::string& id() const { return id_; }

 private:
  sync::IStatsTracker& stats_;
  std::string id_;
};

// The peer counts as fetching from this node for the folder while the call runs.
class FetchScope {
 public:
  FetchScope(sync::IStatsTracker& stats, core::PeerID peer, core::FolderID folder_id)
      : stats_(stats), peer_(std::move(peer)), folder_id_(std::move(folder_id)) {
    stats_.FetchStarted(peer_, folder_id_);
  }
  ~FetchScope() { stats_.FetchEnded(peer_, folder_id_); }
  FetchScope(const FetchScope&) = delete;
  FetchScope& operator=(const FetchScope&) = delete;

 private:
  sync::IStatsTracker& stats_;
  const core::PeerID peer_;
  const core::FolderID folder_id_;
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

  // Signing a large file takes a while; meanwhile the peer counts as fetching from this node.
  std::optional<FetchScope> fetch(std::in_place, s_.stats_, *caller, folder.local_id);
  auto sig = blocks::ComputeFileSignature(*path, blocks::kDefaultBlockSize);
  fetch.reset();
  if (!sig) {
    if (sig.error().Is(ErrorCode::kNotFound)) {
      return status(grpc::StatusCode::NOT_FOUND, "file not found");
    }
    logger::Error(kTransferTag, "Sig computation failed: %s", sig.error().message());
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
  const FetchScope fetch(s_.stats_, peer, folder.local_id);
  TransferGuard transfer(s_.stats_);

  // Pieces are read straight into the buffers their messages carry. The last message goes out
  // together with the call's status, so a small file takes one write on the wire: whole-file
  // mode reads one piece ahead to know which piece is the last, block mode knows it from the
  // request.
  ResponsePiece piece;
  if (req->block_indices_size() == 1 && req->block_indices(0) == -1) {
    logger::Debug(kTransferTag, "Streaming entire file '%s' to %s (fast path)", rel, peer);
    transfer.Register(transfer_id, sync::TransferType::kUpload, rel, folder.local_id, peer,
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
  transfer.Register(transfer_id, sync::TransferType::kUpload, rel, folder.local_id, peer,
                    file_size);
  logger::Debug(kTransferTag, "Sending %d blocks of '%s' to %s", req->block_indices_size(), rel,
                peer);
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
    auto got = util::ReadAt(fd->get(), data, static_cast<size_t>(size), offset, {});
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
  util::PathClaims::Claim claim;
  // Declared after the claim: the temporary file goes before the claim is let go.
  std::unique_ptr<sync::PushedFile> file;
  TransferGuard transfer(s_.stats_);
  // Set when the version is not to be written (see JudgePushedVersion); the pieces are still
  // read, so that the pusher gets the answer rather than a closed stream.
  std::optional<sync::PushVerdict> declined;
  core::FolderID local_id;

  pb::PushBlockRequest piece;
  while (true) {
    activity.Tick();
    if (!reader->Read(&piece)) {
      if (ctx->IsCancelled()) {
        file.reset();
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
      const fs::path& target = *path;
      if (first.is_directory()) {
        if (auto made = sync::ApplyPushedDirectory(target); !made) {
          return status(grpc::StatusCode::INTERNAL, made.error().message());
        }
        resp->set_success(true);
        return grpc::Status::OK;
      }
      if (first.total_size() < 0) return status(grpc::StatusCode::INVALID_ARGUMENT, "invalid size");
      local_id = folder.local_id;
      auto verdict =
          sync::JudgePushedVersion(s_.db_, local_id, target, first.relative_path(),
                                   first.version_hash(), FromTimestamp(first.modified()));
      if (!verdict) return status(grpc::StatusCode::INTERNAL, verdict.error().message());
      if (*verdict != sync::PushVerdict::kApply) {
        declined = *verdict;
        if (piece.is_final()) break;
        continue;
      }
      if (auto prepared = sync::PushedFile::PrepareTarget(target, first.total_size()); !prepared) {
        return status(prepared.error().Is(ErrorCode::kNoSpace)
                          ? grpc::StatusCode::RESOURCE_EXHAUSTED
                          : grpc::StatusCode::INTERNAL,
                      prepared.error().message());
      }
      claim = s_.claims_->TryClaim(target.string());
      if (!claim.held()) return status(grpc::StatusCode::ABORTED, kTargetBusy);
      auto created = sync::PushedFile::Create(target, first.total_size());
      if (!created) return status(grpc::StatusCode::INTERNAL, created.error().message());
      file = std::move(created).value();
      transfer.Register(fmt::format("{}-{}-push", first.folder_id(), first.relative_path()),
                        sync::TransferType::kDownload, first.relative_path(), local_id, peer,
                        first.total_size(), first.version_hash());
      logger::Debug(kTransferTag, "PushBlocks started for '%s' from %s (size: %d)",
                    first.relative_path(), peer, first.total_size());
    }
    if (declined) {
      if (piece.is_final()) break;
      continue;
    }
    if (!piece.data().empty()) {
      if (auto written = file->Write(piece.data(), piece.offset()); !written) {
        return status(written.error().Is(ErrorCode::kInvalidArgument)
                          ? grpc::StatusCode::INVALID_ARGUMENT
                          : grpc::StatusCode::INTERNAL,
                      written.error().message());
      }
      const auto n = static_cast<int64_t>(piece.data().size());
      s_.stats_.AddDownloaded(n);
      s_.stats_.UpdateTransfer(transfer.id(), n);
    }
    if (piece.is_final()) break;
  }
  const auto decline = [&](sync::PushVerdict verdict) {
    const std::string refusal = sync::RefusalText(verdict);
    logger::Info(kTransferTag, "PushBlocks for '%s' from %s left the file alone: %s",
                 first.relative_path(), peer,
                 refusal.empty() ? std::string("this version is already here") : refusal);
    resp->set_success(refusal.empty());
    resp->set_error_message(refusal);
    return grpc::Status::OK;
  };
  if (declined) return decline(*declined);
  if (!file) {
    resp->set_success(true);  // nothing was sent
    return grpc::Status::OK;
  }

  if (auto flushed = file->Flush(); !flushed) {
    return status(grpc::StatusCode::INTERNAL, flushed.error().message());
  }
  const core::Time modified = FromTimestamp(first.modified());
  // The index may have changed while the data came (a local edit or deletion recorded).
  if (auto verdict = sync::JudgePushedVersion(
          s_.db_, local_id, file->target(), first.relative_path(), first.version_hash(), modified);
      verdict && *verdict != sync::PushVerdict::kApply) {
    file.reset();
    return decline(*verdict);
  }
  const uint32_t mode = first.file_mode() & util::kPermissionBits;
  auto size = file->Complete(first.version_hash(), modified, mode);
  if (!size) {
    resp->set_success(false);
    resp->set_error_message(size.error().message());
    return grpc::Status::OK;
  }
  // The folder is looked up again: one removed during the push gets no index row.
  ResolvedFolder folder;
  if (resolveLocalFolder(first.folder_id(), peer, &folder).ok()) {
    sync::RecordPushedFile(s_.db_, folder.local_id, first.relative_path(), *size, modified,
                           first.version_hash(), mode);
  }
  logger::Info(kTransferTag, "PushBlocks completed for '%s' from %s (%d bytes)",
               first.relative_path(), peer, file->received());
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
  logger::Info(kTransferTag, "PushDelete for '%s' from %s", rel, peer);
  if (auto applied =
          sync::ApplyPushedDelete(s_.db_, folder.local_id, *path, rel,
                                  FromTimestamp(req->deleted_at()), req->version_hash(), peer);
      !applied) {
    return refuse(applied.error().message());
  }
  logger::Info(kTransferTag, "PushDelete completed for '%s' from %s", rel, peer);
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
  logger::Info(kTransferTag, "PushRename for '%s' -> '%s' from %s", req->source_path(),
               req->destination_path(), peer);
  util::PathClaims::Claim claim = s_.claims_->TryClaim(destination->string());
  if (!claim.held()) return refuse(kTargetBusy);

  auto size = sync::ApplyPushedRename(s_.db_, folder.local_id, *source, *destination,
                                      req->destination_path(), FromTimestamp(req->modified()),
                                      req->file_mode() & util::kPermissionBits);
  if (!size) return refuse(size.error().message());
  s_.stats_.AddDownloaded(*size);
  logger::Info(kTransferTag, "PushRename completed for '%s' -> '%s' from %s", req->source_path(),
               req->destination_path(), peer);
  resp->set_success(true);
  return grpc::Status::OK;
}

}  // namespace lorvane::p2p
