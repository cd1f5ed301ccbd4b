/*
 * Answers the engine's client calls from a directory on disk and from fields the test sets, with
 * no network in between. Calls first log a short line such as "blocklist a.txt", so a test can
 * compare what was asked for and in what order. Downloads run from the file, or from the scripted
 * messages, through the caller's callback; pushed pieces go the other way, into a list the test
 * reads back. One mutex covers the log, the pieces and the concurrency counters. The settable
 * fields are read without it, so set them before calls start.
 */
#include "fake_peer.h"

#include <chrono>
#include <fstream>

namespace lorvane::sync::testing {
namespace fs = std::filesystem;
namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void FakePeer::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakePeer::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedPiece> FakePeer::Pieces() {
  std::lock_guard lock(mu_);
  return pieces_;
}

int FakePeer::MaxConcurrent() {
  std::lock_guard lock(mu_);
  return max_active_;
}

Result<RemoteIndex> FakePeer::ExchangeIndex(const core::FolderID& folder_id, const SharedIndex&,
                                            Timeout) {
  record("exchange " + folder_id);
  Index out;
  // When `index` holds the same path twice, the later entry wins.
  for (const auto& f : index) out.insert_or_assign(f.relative_path, f);
  return RemoteIndex(std::move(out));
}

Result<std::vector<blocks::BlockSignature>> FakePeer::GetBlockList(const core::FolderID&,
                                                                   const std::string& relative_path,
                                                                   const std::string&, Timeout) {
  record("blocklist " + relative_path);
  auto sig = blocks::ComputeFileSignature(root_ / relative_path, 0);
  if (!sig) return sig.error();
  return sig->blocks;
}

Status FakePeer::RequestBlocks(const core::FolderID&, const std::string& relative_path,
                               const std::vector<int32_t>& block_indices,
                               const std::function<Status(BlockData&)>& on_block, Timeout) {
  // A list holding just -1 asks for the whole file as a stream; other lists name single blocks.
  const bool whole = block_indices.size() == 1 && block_indices[0] == -1;
  record((whole ? "stream " : "blocks ") + relative_path +
         (whole ? "" : " " + std::to_string(block_indices.size())));
  {
    std::unique_lock lock(mu_);
    ++active_;
    max_active_ = std::max(max_active_, active_);
    cv_.notify_all();
    if (rendezvous > 0) {
      // Waiting releases the mutex so that other calls can enter. With `rendezvous` 2 the first
      // call sleeps here until the second raises `active_` to 2. After five seconds it goes on
      // regardless, so an engine that makes one call at a time does not hang the test.
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return active_ >= rendezvous; });
    }
  }
  // Lowers the count on every way out, including an error from the callback. The block above has
  // already released the mutex that the destructor takes.
  struct Leave {
    FakePeer* p;
    ~Leave() {
      std::lock_guard lock(p->mu_);
      --p->active_;
    }
  } leave{this};
  if (!scripted.empty()) {
    // Hands out a copy, because the callback may change its argument and the script must stay
    // intact for the next call.
    for (BlockData data : scripted) LORVANE_RETURN_IF_ERROR(on_block(data));
    return OkStatus();
  }
  const std::string content = readAll(root_ / relative_path);
  // A missing file also reads as an empty string, so this check is what tells it from an empty
  // one.
  if (!fs::exists(root_ / relative_path)) return Error::NotFound("rpc error: file open failed");
  if (whole) {
    // A file of 300 KiB goes out as 128, 128 and 44 KiB; an empty file sends no message.
    for (size_t off = 0; off < content.size(); off += 128 * 1024) {
      BlockData data{0, content.substr(off, 128 * 1024), true, ""};
      LORVANE_RETURN_IF_ERROR(on_block(data));
    }
    return OkStatus();
  }
  const size_t block = blocks::kDefaultBlockSize;
  for (int32_t index : block_indices) {
    const size_t off = static_cast<size_t>(index) * block;
    // Indices outside the file are skipped without an error, so the callback may run fewer times
    // than there are indices.
    if (index < 0 || off >= content.size()) continue;
    BlockData data{index, content.substr(off, block), true, ""};
    LORVANE_RETURN_IF_ERROR(on_block(data));
  }
  return OkStatus();
}

std::unique_ptr<PushStream> FakePeer::PushBlocks(Timeout) {
  record("push");
  class Stream : public PushStream {
   public:
    explicit Stream(FakePeer& peer) : peer_(peer) {}
    bool Write(const PushPiece& piece) override {
      std::lock_guard lock(peer_.mu_);
      // Keeps its own copy of the bytes and clears the field in the metadata, so the record does
      // not depend on the writer's buffer.
      RecordedPiece recorded{piece, std::string(piece.data)};
      recorded.meta.data = {};
      peer_.pieces_.push_back(std::move(recorded));
      return true;
    }
    Result<CallResult> Finish() override { return peer_.answer; }

   private:
    FakePeer& peer_;
  };
  return std::make_unique<Stream>(*this);
}

Result<CallResult> FakePeer::PushDelete(const core::FolderID&, const std::string& relative_path,
                                        core::Time, const std::string&, Timeout) {
  record("delete " + relative_path);
  return answer;
}

Result<CallResult> FakePeer::PushRename(const core::FolderID&, const std::string& source_path,
                                        const std::string& destination_path, core::Time, uint32_t,
                                        Timeout) {
  record("rename " + source_path + " " + destination_path);
  return answer;
}

}  // namespace lorvane::sync::testing
