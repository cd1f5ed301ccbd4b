#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blocks/signature.h"
#include "core/error.h"
#include "core/types.h"
#include "state/db.h"
#include "sync/peer_client.h"
#include "sync/stats.h"
#include "util/file_io.h"
#include "util/path_claims.h"
#include "util/serial_worker.h"

namespace lorvane::sync {

// Deadlines of the transfer calls; the defaults are the production values.
struct TransferOptions {
  Timeout block_list_timeout = std::chrono::seconds(1800);
  Timeout stream_timeout = std::chrono::seconds(1800);
  Timeout push_file_timeout = std::chrono::seconds(300);
  Timeout push_directory_timeout = std::chrono::seconds(10);
  Timeout push_delete_timeout = std::chrono::seconds(10);
  Timeout push_rename_timeout = std::chrono::seconds(30);
  // Paths being written, shared with the node's peer server: a download waits while a push of
  // the same path is received, and ends there when that push brought the wanted version. None:
  // downloads claim nothing.
  std::shared_ptr<util::PathClaims> claims;
};

// Runs after a download's whole-file hash matched and before the temporary file replaces the
// final one; an error stops the download there and is returned (the verified temporary file
// stays for the next attempt).
using BeforeCommitFn = std::function<Status()>;
// Runs once a download has everything it needs from the peer (or the peer failed it); what
// follows is local work: flushing, verifying, moving into place, recording.
using FetchedFn = std::function<void()>;

// The client side of every file transfer with one peer: downloads into a temporary file that
// replaces the final one only after its SHA-256 matches, reusing blocks already on disk; pushes
// files, deletions and renames. Keeps no shared state, so calls may run in parallel (never two
// for the same path). `client`, `db` and `stats` must outlive it.
class TransferManager {
 public:
  TransferManager(IPeerClient& client, state::DB& db, StatsTracker& stats, core::PeerID peer_id,
                  std::string peer_name, TransferOptions options = {});
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Makes the local copy of `remote.relative_path` equal to the peer's entry: a directory is
  // created; a file that exists nowhere locally is streamed whole; otherwise only the blocks
  // found neither in the final nor in the temporary file are fetched.
  Status SyncFile(const core::FileMetadata& remote, const core::Folder& folder,
                  const BeforeCommitFn& before_commit = nullptr,
                  const FetchedFn& fetched = nullptr);
  // Pushes the local item of an index entry to the peer.
  Status PushFile(const core::FileMetadata& local, const core::Folder& folder);
  // Reports a local tombstone to the peer.
  Status PushDelete(const core::FileMetadata& local, const core::Folder& folder);
  // Asks the peer to make its copy at `source_path` appear at `local.relative_path`.
  Status PushRename(const core::FileMetadata& local, const std::string& source_path,
                    const core::Folder& folder);

  const TransferOptions& options() const { return options_; }

 private:
  // SyncFile and PushFile once their transfer is registered.
  Status fetchFile(const core::FileMetadata& remote, const core::Folder& folder,
                   const std::filesystem::path& final_path, const std::filesystem::path& temp_path,
                   const std::string& transfer_id, const BeforeCommitFn& before_commit,
                   const FetchedFn& fetched);
  Status sendFile(const core::FileMetadata& local, const core::Folder& folder,
                  const std::filesystem::path& path, int fd, int64_t total,
                  const std::string& transfer_id);
  Status streamDownload(const core::FileMetadata& remote, const core::Folder& folder,
                        const std::filesystem::path& final_path,
                        const std::filesystem::path& temp_path, const std::string& transfer_id,
                        const BeforeCommitFn& before_commit, const FetchedFn& fetched);
  // Fetches the wanted blocks into the open temporary file `temp`, calling `written` with each
  // block's position once its bytes are in the file.
  Status downloadBlocks(const core::FolderID& folder_id, const std::string& relative_path, int temp,
                        const std::filesystem::path& temp_path, const std::string& transfer_id,
                        const std::vector<int32_t>& wanted,
                        const std::vector<blocks::BlockSignature>& blocks,
                        const std::function<void(size_t)>& written);
  // Sets times and mode on the verified temporary file, renames it into place and records the
  // row. With `replaces_large_file`, the file it replaces is freed off the caller's path.
  Status commit(const core::FileMetadata& remote, const core::Folder& folder,
                const std::filesystem::path& final_path, const std::filesystem::path& temp_path,
                bool replaces_large_file = false);

  IPeerClient& client_;
  state::DB& db_;
  StatsTracker& stats_;
  const core::PeerID peer_id_;
  const std::string peer_name_;
  const TransferOptions options_;
  // Closes the last descriptor of replaced large files, whose blocks take a while to free, on a
  // thread of its own.
  util::SerialWorker<util::UniqueFd> releaser_{[](util::UniqueFd fd) { (void)fd.Close(); }};
};

// Positions of the blocks whose bytes in the file at `path` are already right (read at each
// block's offset and validated); empty when the file cannot be opened.
std::vector<bool> checkAvailableBlocks(const std::filesystem::path& path,
                                       const std::vector<blocks::BlockSignature>& blocks);

// Opens (creating, 0644) the temporary file without truncating it, sets its length to the
// expected file length, copies in the blocks present in the final file but not in the temporary
// one, and flushes it to disk.
Status prepareTempFile(const std::filesystem::path& final_path,
                       const std::filesystem::path& temp_path,
                       const std::vector<blocks::BlockSignature>& blocks,
                       const std::vector<bool>& in_final, const std::vector<bool>& in_temp);

}  // namespace lorvane::sync
