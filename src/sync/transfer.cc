#include "sync/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "indexing/ignore.h"
#include "logger/logger.h"
#include "util/file_io.h"
#include "util/files.h"
#include "util/serial_worker.h"
#include "util/sha256.h"

namespace lorvane::sync {
namespace fs = std::filesystem;
using util::Exists;
using util::HashFile;
using util::kPermissionBits;
using util::MakeDirectories;
using util::OpenFile;
using util::ReadAt;
using util::ReadSome;
using util::SetTimesAndMode;
using util::Sha256;
using util::SyncFd;
using util::UniqueFd;
using util::WriteAt;
using util::Writeback;
namespace {

constexpr char kTransferTag[] = "SYNC";
// Read buffer of block checks, enlarged when a block is larger.
constexpr size_t kCheckBufferSize = 4 * 1024 * 1024;
// Pushes read and send this much at a time through one buffer.
constexpr size_t kPushChunkSize = 128 * 1024;
// A streamed download at least this large is written and hashed on a thread of its own.
constexpr int64_t kPipelinedStreamSize = 4 * 1024 * 1024;
// How much received data may wait for that thread before receiving pauses.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Blocks already in a temporary file are read back for hashing in runs of up to this size.
constexpr int64_t kReadBackRun = 1024 * 1024;
// A replaced file at least this large is freed on the releaser's thread.
constexpr int64_t kLargeFile = 64 * 1024 * 1024;

// Completes a registered transfer on every way out, with the outcome handed to Ended (its history
// row then says whether the transfer succeeded, and why not).
class TransferGuard {
 public:
  TransferGuard(StatsTracker& stats, std::string id) : stats_(stats), id_(std::move(id)) {}
  ~TransferGuard() { stats_.CompleteTransferWithStatus(id_, !failure_, failure_.value_or("")); }
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;

  Status Ended(Status outcome) {
    if (!outcome) failure_ = outcome.error().message();
    return outcome;
  }

 private:
  StatsTracker& stats_;
  const std::string id_;
  std::optional<std::string> failure_;
};

fs::path tempPathFor(const fs::path& final_path) {
  return fs::path(final_path.string() + util::kTempSuffix);
}

// Length of the file a block list describes: offset plus size of the last block.
int64_t expectedLength(const std::vector<blocks::BlockSignature>& blocks) {
  return blocks.empty() ? 0 : blocks.back().offset + blocks.back().size;
}

// True when the blocks tile [0, expectedLength) in order, as a peer's list does: then hashing the
// blocks one after the other hashes the whole file.
bool tilesFile(const std::vector<blocks::BlockSignature>& blocks) {
  int64_t next = 0;
  for (const auto& block : blocks) {
    if (block.offset != next || block.size <= 0) return false;
    next += block.size;
  }
  return true;
}

// The peer's blocks that the final file seems to hold already: a local block at the same place,
// of the same size and with the same weak hash. The final file is signed without strong hashes,
// which would cost as much again as the rest of the download; the whole-file hash checks the
// result, and only when it fails are these blocks held to their strong hashes
// (mismatchedBlocks).
std::vector<bool> matchWeak(const std::vector<blocks::BlockSignature>& remote,
                            const blocks::FileSignature& local) {
  std::vector<bool> present(remote.size(), false);
  for (size_t i = 0; i < remote.size() && i < local.blocks.size(); ++i) {
    const auto& r = remote[i];
    const auto& l = local.blocks[i];
    present[i] = r.offset == l.offset && r.size == l.size && r.weak_hash == l.weak_hash;
  }
  return present;
}

// Positions, among `taken`, of the blocks whose bytes in the file at `path` fail ValidateBlock.
Result<std::vector<int32_t>> mismatchedBlocks(const fs::path& path,
                                              const std::vector<blocks::BlockSignature>& blocks,
                                              const std::vector<bool>& taken) {
  auto fd = OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fd.error();
  std::vector<int32_t> failed;
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!taken[i]) continue;
    const auto& block = blocks[i];
    buf.resize(static_cast<size_t>(std::max(block.size, 0)));
    auto got = ReadAt(fd->get(), buf.data(), buf.size(), block.offset, path);
    if (!got) return got.error();
    if (*got != buf.size() || !blocks::ValidateBlock(buf, block)) {
      failed.push_back(static_cast<int32_t>(i));
    }
  }
  return failed;
}

// The fetched blocks as they land in the temporary file, so that the pass that fills and hashes
// the file in order can wait for each one. A block written twice, or one that was not asked
// for, may change bytes the pass has already hashed: the pass's hash is then not used.
class Arrivals {
 public:
  explicit Arrivals(const std::vector<int32_t>& wanted, size_t count) : state_(count, kOther) {
    for (int32_t index : wanted) state_[static_cast<size_t>(index)] = kPending;
  }

  void Arrived(size_t index) {
    {
      std::lock_guard lock(mu_);
      if (state_[index] != kPending) disturbed_ = true;
      state_[index] = kArrived;
    }
    cv_.notify_all();
  }
  void Ended(bool ok) {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      failed_ = !ok;
    }
    cv_.notify_all();
  }
  // Waits until the block has been written or the fetch has ended; false when the fetch failed
  // (the download fails with the fetch's error, so there is nothing left to hash).
  bool Wait(size_t index) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_[index] == kArrived || ended_; });
    return !failed_;
  }
  bool disturbed() {
    std::lock_guard lock(mu_);
    return disturbed_;
  }

 private:
  enum State : uint8_t { kOther, kPending, kArrived };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State> state_;  // guarded by mu_
  bool ended_ = false;        // guarded by mu_
  bool failed_ = false;       // guarded by mu_
  bool disturbed_ = false;    // guarded by mu_
};

// Fills the temporary file `temp` (already at its final length) in file order: copies in every
// block present in the final file but not in the temporary one and, with `hasher`, hashes each
// block's range as the file then holds it, waiting for the blocks `arrivals` delivers. A block
// that cannot be copied is left to the hash check. Writeback of the copied pages starts as the
// pass goes. Errors: reading the temporary file back.
Status fillTempFile(const fs::path& final_path, int temp, const fs::path& temp_path,
                    const std::vector<blocks::BlockSignature>& blocks,
                    const std::vector<bool>& in_final, const std::vector<bool>& in_temp,
                    Arrivals* arrivals, Sha256* hasher) {
  UniqueFd final_fd;
  bool final_opened = false;
  std::vector<char> buf;
  Writeback writeback(temp);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i];
    if (block.size <= 0 || block.offset < 0) continue;
    const bool copy = in_final[i] && !in_temp[i];
    const bool fetched = !in_final[i] && !in_temp[i];
    if (!copy && hasher == nullptr) continue;
    if (in_temp[i]) {
      // A run of adjacent blocks already in the temporary file is read back in one piece.
      size_t end = i + 1;
      int64_t length = block.size;
      while (end < blocks.size() && in_temp[end] && blocks[end].size > 0 &&
             blocks[end].offset == block.offset + length && length < kReadBackRun) {
        length += blocks[end].size;
        ++end;
      }
      if (buf.size() < static_cast<size_t>(length)) buf.resize(static_cast<size_t>(length));
      auto got = ReadAt(temp, buf.data(), static_cast<size_t>(length), block.offset, temp_path);
      if (!got) return got.error();
      hasher->Update(buf.data(), *got);
      i = end - 1;
      continue;
    }
    const auto size = static_cast<size_t>(block.size);
    if (buf.size() < size) buf.resize(size);
    bool hashed = false;
    if (copy) {
      if (!final_opened) {
        final_opened = true;
        auto opened = OpenFile(final_path, O_RDONLY | O_NONBLOCK);
        if (opened) {
          final_fd = std::move(opened).value();
          ::posix_fadvise(final_fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
      }
      auto got = final_fd.ok() ? ReadAt(final_fd.get(), buf.data(), size, block.offset, final_path)
                               : Result<size_t>(Error::Unknown("final file unreadable"));
      // A block that could not be copied is hashed as the temporary file holds it.
      if (got && *got == size &&
          WriteAt(temp, std::string_view(buf.data(), size), block.offset, temp_path)) {
        if (hasher != nullptr) hasher->Update(buf.data(), size);
        hashed = true;
      }
      writeback.Written(block.offset + block.size);
    }
    if (hasher == nullptr || hashed) continue;
    if (fetched && arrivals != nullptr && !arrivals->Wait(i)) {
      hasher = nullptr;  // the fetch failed; the rest is only copied, for the next attempt
      continue;
    }
    auto got = ReadAt(temp, buf.data(), size, block.offset, temp_path);
    if (!got) return got.error();
    hasher->Update(buf.data(), *got);
  }
  return OkStatus();
}

// Writes a stream's pieces at consecutive offsets and hashes them in that order. With `threaded`
// the work runs on a worker thread of its own, so that receiving the next piece overlaps with the
// disk and the hash; Put waits while kMaxQueuedBytes are queued. The first write error stops the
// writing and is returned by every later Put and by Finish.
class StreamWriter {
 public:
  StreamWriter(int fd, const fs::path& path, bool threaded) : fd_(fd), path_(path) {
    if (threaded) {
      worker_.emplace([this](PeerBytes data) { writeOrSkip(data); },
                      util::SerialWorker<PeerBytes>::Options{
                          .max_queued = kMaxQueuedBytes,
                          .weigh = [](const PeerBytes& data) { return data.size(); }});
    }
  }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  Status Put(PeerBytes data) {
    if (Status failed = result(); !failed) return failed;
    if (worker_) {
      worker_->Push(std::move(data));
      return OkStatus();
    }
    writeOrSkip(data);
    return result();
  }

  // Waits until every piece has been written; the first error, if any.
  Status Finish() {
    if (worker_) worker_->Stop();
    return result();
  }

  std::string HashHex() { return hasher_.FinalHex(); }

 private:
  Status result() {
    std::lock_guard lock(mu_);
    return result_;
  }

  // After an error the pieces still queued are only dropped, which frees the producer at once.
  void writeOrSkip(const PeerBytes& data) {
    if (!result()) return;
    Status written = write(data);
    if (written) return;
    std::lock_guard lock(mu_);
    result_ = std::move(written);
  }

  Status write(const PeerBytes& data) {
    LORVANE_RETURN_IF_ERROR(WriteAt(fd_, data.pieces(), offset_, path_));
    for (std::string_view piece : data.pieces()) hasher_.Update(piece);
    offset_ += static_cast<int64_t>(data.size());
    writeback_.Written(offset_);
    return OkStatus();
  }

  const int fd_;
  const fs::path path_;
  // Used by the writing thread only (the caller's, without a worker).
  Sha256 hasher_;
  int64_t offset_ = 0;
  Writeback writeback_{fd_};

  std::mutex mu_;
  Status result_;  // guarded by mu_

  // Declared last: destroyed (drained and joined) before the fields its handler uses.
  std::optional<util::SerialWorker<PeerBytes>> worker_;
};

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

TransferManager::~TransferManager() = default;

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
  if (::ftruncate(temp->get(), static_cast<off_t>(expectedLength(blocks))) != 0) {
    return Error::FromErrno("truncate", temp_path.string());
  }
  LORVANE_RETURN_IF_ERROR(fillTempFile(final_path, temp->get(), temp_path, blocks, in_final,
                                       in_temp, nullptr, nullptr));
  Status synced = SyncFd(temp->get(), temp_path);
  (void)temp->Close();
  return synced;
}

Status TransferManager::SyncFile(const core::FileMetadata& remote, const core::Folder& folder,
                                 const BeforeCommitFn& before_commit, const FetchedFn& fetched) {
  const fs::path final_path = fs::path(folder.local_path) / remote.relative_path;
  if (remote.is_directory) return MakeDirectories(final_path, 0755);

  // One writer per path: a push of this path that the peer sends meanwhile finishes first, and
  // when a push brought the wanted version since the plan was made there is nothing to fetch.
  util::PathClaims::Claim claim;
  if (options_.claims) {
    auto confined = util::ConfinedPath(folder.local_path, remote.relative_path);
    claim = options_.claims->Wait(confined ? confined->string() : final_path.string());
    auto entry = db_.GetLiveEntry(folder.id, remote.relative_path);
    if (entry && entry->version_hash == remote.version_hash && Exists(final_path)) {
      logger::Debug(kTransferTag, "'%s' arrived by a push from %s meanwhile", remote.relative_path,
                    peer_name_);
      return OkStatus();
    }
  }

  const fs::path temp_path = tempPathFor(final_path);
  const std::string transfer_id = folder.id + "-" + remote.relative_path;
  stats_.RegisterTransfer(transfer_id, TransferType::kDownload, remote.relative_path, folder.id,
                          folder.label, peer_id_, peer_name_, remote.size);
  stats_.SetTransferVersion(transfer_id, remote.version_hash);
  TransferGuard guard(stats_, transfer_id);
  return guard.Ended(
      fetchFile(remote, folder, final_path, temp_path, transfer_id, before_commit, fetched));
}

Status TransferManager::fetchFile(const core::FileMetadata& remote, const core::Folder& folder,
                                  const fs::path& final_path, const fs::path& temp_path,
                                  const std::string& transfer_id,
                                  const BeforeCommitFn& before_commit, const FetchedFn& fetched) {
  const bool temp_exists = Exists(temp_path);
  if (!temp_exists && !Exists(final_path)) {
    logger::Debug(kTransferTag, "Fast path: streaming new file '%s' (%d bytes)",
                  remote.relative_path, remote.size);
    return streamDownload(remote, folder, final_path, temp_path, transfer_id, before_commit,
                          fetched);
  }

  stats_.SetTransferStatus(transfer_id, kStatusAnalyzing);
  // Without a temporary file, one is started at once: while the final file is signed, each of
  // its blocks that can still be part of the peer's version is written into it at its place, so
  // the disk is busy from the start. Blocks that turn out to differ are fetched over them.
  UniqueFd temp;
  if (!temp_exists) {
    auto created = OpenFile(temp_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (created) temp = std::move(created).value();
  }
  std::vector<bool> copied;  // by local block position; written by the signing task only
  blocks::BlockVisitor copy_block;
  std::optional<Writeback> writeback;
  if (temp.ok()) {
    writeback.emplace(temp.get());
    copy_block = [&](const blocks::BlockSignature& block, std::span<const uint8_t> bytes) {
      if (block.offset + block.size > remote.size) return;
      const auto index = static_cast<size_t>(block.index);
      if (copied.size() <= index) copied.resize(index + 1, false);
      copied[index] =
          WriteAt(temp.get(),
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  block.offset, temp_path)
              .has_value();
      writeback->Written(block.offset + block.size);
    };
  }
  // The final file is signed here while the peer signs its version; the two lists are then
  // compared block by block.
  auto local_signature = std::async(std::launch::async, [&] {
    return blocks::ComputeFileSignature(final_path, blocks::kDefaultBlockSize, copy_block,
                                        /*strong_hashes=*/false);
  });
  auto blocks = client_.GetBlockList(folder.id, remote.relative_path, remote.version_hash,
                                     options_.block_list_timeout);
  auto local = local_signature.get();
  writeback.reset();
  if (!blocks) {
    if (temp.ok()) {
      // Nothing is known about the peer's version yet: no temporary file is left behind.
      (void)temp.Close();
      util::RemoveQuietly(temp_path);
    }
    return blocks.error().Wrap("get block list failed");
  }

  const std::vector<bool> in_final =
      local ? matchWeak(*blocks, *local) : std::vector<bool>(blocks->size(), false);
  std::vector<bool> in_temp(blocks->size(), false);
  if (temp_exists) {
    in_temp = checkAvailableBlocks(temp_path, *blocks);
  } else {
    for (size_t i = 0; i < in_temp.size() && i < copied.size(); ++i) {
      in_temp[i] = in_final[i] && copied[i];
    }
  }
  std::vector<int32_t> wanted;
  for (size_t i = 0; i < blocks->size(); ++i) {
    if (!in_final[i] && !in_temp[i]) wanted.push_back(static_cast<int32_t>(i));
  }

  if (!temp.ok()) {
    auto opened = OpenFile(temp_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (!opened) return opened.error();
    temp = std::move(opened).value();
  }
  if (::ftruncate(temp.get(), static_cast<off_t>(expectedLength(*blocks))) != 0) {
    return Error::FromErrno("truncate", temp_path.string());
  }
  // The missing blocks are fetched while one pass in file order copies in the blocks at hand and
  // hashes the result: the two write disjoint ranges, and the pass waits for each fetched block
  // before it hashes it, so the file is never read again. The file reaches the disk with one
  // flush at the end.
  Arrivals arrivals(wanted, blocks->size());
  std::future<Status> fetching;
  if (!wanted.empty()) {
    stats_.SetTransferStatus(transfer_id, kStatusTransferring);
    fetching = std::async(std::launch::async, [&] {
      Status got =
          downloadBlocks(folder.id, remote.relative_path, temp.get(), temp_path, transfer_id,
                         wanted, *blocks, [&](size_t index) { arrivals.Arrived(index); });
      arrivals.Ended(got.has_value());
      return got;
    });
  }
  const bool hash_in_pass = tilesFile(*blocks);
  Sha256 hasher;
  Status filled = fillTempFile(final_path, temp.get(), temp_path, *blocks, in_final, in_temp,
                               &arrivals, hash_in_pass ? &hasher : nullptr);
  // On failure the temporary file stays; the next attempt keeps its valid blocks.
  Status downloaded = fetching.valid() ? fetching.get() : OkStatus();
  if (!filled) return filled;
  if (!downloaded) return downloaded;
  LORVANE_RETURN_IF_ERROR(SyncFd(temp.get(), temp_path));
  LORVANE_RETURN_IF_ERROR(temp.Close());

  stats_.SetTransferStatus(transfer_id, kStatusVerifying);
  std::string hash;
  if (hash_in_pass && !arrivals.disturbed()) {
    hash = hasher.FinalHex();
  } else {
    auto hashed = HashFile(temp_path);
    if (!hashed) return hashed.error();
    hash = std::move(hashed).value();
  }
  if (hash != remote.version_hash) {
    // The blocks taken from the final file on their weak hash are held to their strong hashes now
    // (those already in the temporary file passed that test); any that fail are fetched after
    // all, and the file is judged again.
    std::vector<bool> taken(blocks->size(), false);
    for (size_t i = 0; i < taken.size(); ++i)
      taken[i] = in_final[i] && !(temp_exists && in_temp[i]);
    auto mismatched = mismatchedBlocks(temp_path, *blocks, taken);
    if (!mismatched) return mismatched.error();
    if (!mismatched->empty()) {
      stats_.SetTransferStatus(transfer_id, kStatusTransferring);
      auto reopened = OpenFile(temp_path, O_WRONLY | O_NOFOLLOW);
      if (!reopened) return reopened.error();
      LORVANE_RETURN_IF_ERROR(downloadBlocks(folder.id, remote.relative_path, reopened->get(),
                                             temp_path, transfer_id, *mismatched, *blocks,
                                             [](size_t) {}));
      LORVANE_RETURN_IF_ERROR(SyncFd(reopened->get(), temp_path));
      LORVANE_RETURN_IF_ERROR(reopened->Close());
      stats_.SetTransferStatus(transfer_id, kStatusVerifying);
      auto rehashed = HashFile(temp_path);
      if (!rehashed) return rehashed.error();
      hash = std::move(rehashed).value();
    }
  }
  if (hash != remote.version_hash) {
    util::RemoveQuietly(temp_path);
    return Error::Invalid(fmt::format("integrity check failed after download. Expected {}, got {}",
                                      remote.version_hash, hash));
  }
  if (before_commit) LORVANE_RETURN_IF_ERROR(before_commit());
  const bool large = local && expectedLength(local->blocks) >= kLargeFile;
  LORVANE_RETURN_IF_ERROR(commit(remote, folder, final_path, temp_path, large));
  logger::Info(kTransferTag, "Downloaded '%s' from %s (%d bytes)", remote.relative_path, peer_name_,
               remote.size);
  return OkStatus();
}

Status TransferManager::downloadBlocks(const core::FolderID& folder_id,
                                       const std::string& relative_path, int temp,
                                       const fs::path& temp_path, const std::string& transfer_id,
                                       const std::vector<int32_t>& wanted,
                                       const std::vector<blocks::BlockSignature>& blocks,
                                       const std::function<void(size_t)>& written) {
  return client_.RequestBlocks(
      folder_id, relative_path, wanted,
      [&](BlockData& block) -> Status {
        if (!block.success) return Error::Unknown("remote error: " + block.error_message);
        if (block.index < 0 || static_cast<size_t>(block.index) >= blocks.size()) {
          return Error::Invalid("received invalid block index");
        }
        const auto index = static_cast<size_t>(block.index);
        LORVANE_RETURN_IF_ERROR(
            WriteAt(temp, block.data.pieces(), blocks[index].offset, temp_path));
        written(index);
        const auto n = static_cast<int64_t>(block.data.size());
        stats_.AddDownloaded(n);
        stats_.UpdateTransfer(transfer_id, n);
        return OkStatus();
      },
      kNoDeadline);
}

Status TransferManager::streamDownload(const core::FileMetadata& remote, const core::Folder& folder,
                                       const fs::path& final_path, const fs::path& temp_path,
                                       const std::string& transfer_id,
                                       const BeforeCommitFn& before_commit,
                                       const FetchedFn& fetched) {
  LORVANE_RETURN_IF_ERROR(MakeDirectories(final_path.parent_path(), 0755));
  auto temp = OpenFile(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!temp) return temp.error();
  // The content is hashed as it is written, in file order, so it is never read back.
  std::optional<StreamWriter> writer;
  writer.emplace(temp->get(), temp_path, remote.size >= kPipelinedStreamSize);
  int64_t received = 0;
  bool any_message = false;
  Status got = client_.RequestBlocks(
      folder.id, remote.relative_path, {-1},
      [&](BlockData& piece) -> Status {
        any_message = true;
        if (!piece.success) return Error::Unknown("stream error: " + piece.error_message);
        const auto n = static_cast<int64_t>(piece.data.size());
        LORVANE_RETURN_IF_ERROR(writer->Put(std::move(piece.data)));
        received += n;
        stats_.AddDownloaded(n);
        stats_.UpdateTransfer(transfer_id, n);
        return OkStatus();
      },
      options_.stream_timeout);
  if (fetched) fetched();
  Status written = writer->Finish();
  const auto fail = [&](Error error) -> Status {
    writer.reset();
    (void)temp->Close();
    util::RemoveQuietly(temp_path);
    return error;
  };
  if (!got) {
    // A call that failed before delivering anything could not be started.
    return fail(any_message ? got.error() : got.error().Wrap("stream request failed"));
  }
  if (!written) return fail(written.error());
  if (auto synced = SyncFd(temp->get(), temp_path); !synced) return fail(synced.error());
  if (auto closed = temp->Close(); !closed) return fail(closed.error());

  stats_.SetTransferStatus(transfer_id, kStatusVerifying);
  const std::string hash = writer->HashHex();
  if (hash != remote.version_hash) {
    return fail(Error::Invalid(
        fmt::format("integrity check failed. Expected {}, got {}", remote.version_hash, hash)));
  }
  if (before_commit) {
    if (auto ready = before_commit(); !ready) return ready;
  }
  if (auto done = commit(remote, folder, final_path, temp_path); !done) {
    util::RemoveQuietly(temp_path);
    return done;
  }
  logger::Info(kTransferTag, "Stream downloaded '%s' from %s (%d bytes)", remote.relative_path,
               peer_name_, received);
  return OkStatus();
}

Status TransferManager::commit(const core::FileMetadata& remote, const core::Folder& folder,
                               const fs::path& final_path, const fs::path& temp_path,
                               bool replaces_large_file) {
  // The plan chose this download from what the path held then. A local edit or deletion made
  // while the data came is newer than the fetched version and stays; the next exchange carries
  // it to the peer. (A conflict's local version has already moved aside, and has the same time.)
  const int64_t fetched_time = core::ToUnixSeconds(remote.modified);
  struct stat st {};
  if (::lstat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_mtim.tv_sec > fetched_time) {
    return Error(ErrorCode::kChanged, "local file changed after the download was planned");
  }
  if (auto rows = db_.GetEntriesUnder(folder.id, remote.relative_path); rows) {
    auto row = rows->find(remote.relative_path);
    if (row != rows->end() && row->second.is_deleted && row->second.modified_unix > fetched_time) {
      return Error(ErrorCode::kChanged, "local file deleted after the download was planned");
    }
  }
  // Times and mode go on before the rename, so the final name never shows other ones.
  (void)SetTimesAndMode(temp_path, remote.modified, remote.file_mode);
  // Held open across the rename, the replaced file is freed when this descriptor closes, on the
  // releaser's thread, instead of inside the rename.
  UniqueFd replaced;
  if (replaces_large_file) {
    auto opened = OpenFile(final_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (opened) replaced = std::move(opened).value();
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    return Error::FromErrno("rename " + temp_path.string(), final_path.string());
  }
  if (replaced.ok()) releaser_.Push(std::move(replaced));
  if (auto indexed = db_.UpdateFile(folder.id, remote.relative_path, remote.size, remote.modified,
                                    remote.version_hash, false, remote.file_mode & kPermissionBits);
      !indexed) {
    logger::Error(kTransferTag, "Failed to index %s: %s", remote.relative_path,
                  indexed.error().message());
  }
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
  return guard.Ended(sendFile(local, folder, path, fd->get(), total, transfer_id));
}

Status TransferManager::sendFile(const core::FileMetadata& local, const core::Folder& folder,
                                 const fs::path& path, int fd, int64_t total,
                                 const std::string& transfer_id) {
  auto stream = client_.PushBlocks(options_.push_file_timeout);
  if (!stream) return Error(ErrorCode::kUnavailable, "failed to start push stream: no stream");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
    auto n = ReadSome(fd, buf.get(), kPushChunkSize, path);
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
  logger::Info(kTransferTag, "Pushed '%s' to %s (%d bytes)", local.relative_path, peer_name_, sent);
  return OkStatus();
}

Status TransferManager::PushDelete(const core::FileMetadata& local, const core::Folder& folder) {
  auto answer = client_.PushDelete(folder.id, local.relative_path, local.modified,
                                   local.version_hash, options_.push_delete_timeout);
  if (!answer) return answer.error().Wrap("push delete failed");
  if (!answer->success) return Error::Unknown("push delete rejected: " + answer->error_message);
  logger::Info(kTransferTag, "Pushed deletion of '%s' to %s", local.relative_path, peer_name_);
  return OkStatus();
}

Status TransferManager::PushRename(const core::FileMetadata& local, const std::string& source_path,
                                   const core::Folder& folder) {
  auto answer = client_.PushRename(folder.id, source_path, local.relative_path, local.modified,
                                   local.file_mode, options_.push_rename_timeout);
  if (!answer) return answer.error().Wrap("push rename failed");
  if (!answer->success) return Error::Unknown("push rename rejected: " + answer->error_message);
  logger::Info(kTransferTag, "Pushed rename '%s' -> '%s' to %s", source_path, local.relative_path,
               peer_name_);
  return OkStatus();
}

}  // namespace lorvane::sync
