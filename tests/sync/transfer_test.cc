// The transfer client's steps and error paths against an in-process peer.

#include "sync/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <span>
#include <string_view>

#include "fake_peer.h"
#include "testing/testing.h"
#include "util/file_io.h"
#include "util/sha256.h"

namespace lorvane::sync {
namespace {

namespace fs = std::filesystem;
using lorvane::testing::ReadFile;
using lorvane::testing::TempDir;
using lorvane::testing::WriteFile;
using testing::FakePeer;

// The tests place their edits at multiples of this size, so the signatures must be cut at the same
// size; the calls below pass 0 as the size and expect blocks of kBlock bytes.
constexpr int kBlock = blocks::kDefaultBlockSize;
constexpr int64_t T = 1700000000;

// Equal arguments give equal bytes, so a test can rebuild content instead of keeping it, and a
// shorter result is a prefix of a longer one with the same seed.
std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps at 2^32, and because the multiplier is odd, different seeds always
  // give different starting values.
  uint32_t x = seed * 2654435761u + 3;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps:
    // the lowest bit merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Each test gets a fresh directory with the peer's files under "peer", the local folder under
// "local" and the state database beside them. The manager under test is built last, since it needs
// the peer, the database and the statistics.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : peer_(dir_ / "peer") {
    fs::create_directories(dir_ / "local");
    db_ = std::move(state::NewDB(dir_ / "state.db")).value();
    stats_ = std::make_unique<StatsTracker>(db_.get());
    // The row inserted below takes its id, label and path from this object, so the database and
    // the folder handed to SyncFile agree.
    folder_ = {"folder-1", "Docs", (dir_ / "local").string(), {}, 0, 0};
    (void)db_->Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                    {folder_.id, folder_.label, folder_.local_path});
    transfer_ = std::make_unique<TransferManager>(peer_, *db_, *stats_, "peer-id", "Laptop");
  }

  // Puts a file on the peer's side and returns metadata that matches it in size and hash. The time
  // exists only in the metadata, since the peer's file on disk keeps the time of writing. A test
  // that wants a file mode sets it on the result.
  core::FileMetadata Remote(const std::string& rel, const std::string& content, int64_t t = T) {
    WriteFile(dir_ / "peer" / rel, content);
    core::FileMetadata m;
    m.relative_path = rel;
    m.modified = core::FromUnixSeconds(t);
    m.size = static_cast<int64_t>(content.size());
    m.version_hash = util::Sha256Hex(content);
    return m;
  }
  fs::path Local(const std::string& rel) { return dir_ / "local" / rel; }
  // A local file older than the peer's versions of these tests, as the plan found it.
  void WriteLocal(const std::string& rel, const std::string& content) {
    WriteFile(Local(rel), content);
    // 60 seconds before T makes the file older than what Remote announces by default, so the
    // download may replace it; a later local time would make SyncFile refuse. The assertion
    // returns from this helper only, not from the calling test.
    ASSERT_TRUE(util::SetTimesAndMode(Local(rel), core::FromUnixSeconds(T - 60), 0));
  }

  // Declaration order matters: peer_ is initialised from dir_, and destruction runs in reverse, so
  // the manager goes before the objects it was built from and the directory goes last.
  TempDir dir_;
  FakePeer peer_;
  std::unique_ptr<state::DB> db_;
  std::unique_ptr<StatsTracker> stats_;
  core::Folder folder_;
  std::unique_ptr<TransferManager> transfer_;
};

// Neither file is complete, but together they hold blocks 0 to 4: 0 and 4 come from the final
// file, 1 and 3 from the temporary one, and 2 is in both. Block 5 is in neither and would have to
// be fetched.
TEST(BlockStepsTest, PrepareTempFileReusesBlocksAndCutsToTheNewLength) {
  TempDir dir;
  // Five full blocks and a tail of 10 bytes make six blocks, so the last one is short.
  const std::string wanted = Pattern(5 * kBlock + 10, 1);
  WriteFile(dir / "want", wanted);
  auto sig = blocks::ComputeFileSignature(dir / "want", 0);
  ASSERT_TRUE(sig.has_value());
  const auto& bl = sig->blocks;

  std::string final_content = wanted;  // blocks 0, 2, 4 right; 1 wrong; 5 missing
  final_content[kBlock + 1] ^= 1;
  // Block 3 is spoiled here as well, so only the temporary file can supply it.
  final_content[3 * kBlock + 1] ^= 1;
  final_content.resize(5 * kBlock);
  WriteFile(dir / "final", final_content);
  std::string temp_content = wanted.substr(0, 4 * kBlock);  // blocks 0-3 right, then too long
  // Spoils block 0, so that it must be copied from the final file over wrong bytes.
  temp_content[0] ^= 1;
  temp_content += std::string(9 * kBlock, 'x');
  WriteFile(dir / "temp", temp_content);

  const auto in_final = checkAvailableBlocks(dir / "final", bl);
  const auto in_temp = checkAvailableBlocks(dir / "temp", bl);
  EXPECT_EQ(in_final, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(in_temp, (std::vector<bool>{false, true, true, true, false, false}));
  // A missing file is no error: it yields one false entry for each block of the list.
  EXPECT_EQ(checkAvailableBlocks(dir / "missing", bl), std::vector<bool>(6, false));

  ASSERT_TRUE(prepareTempFile(dir / "final", dir / "temp", bl, in_final, in_temp).has_value());
  const std::string prepared = ReadFile(dir / "temp");
  // The temporary file was 13 blocks long, so this shows the cut. Its last 10 bytes have the right
  // length but not yet the right content, which is why block 5 is still reported as unavailable
  // below.
  ASSERT_EQ(prepared.size(), wanted.size());
  EXPECT_EQ(prepared.substr(0, 4 * kBlock), wanted.substr(0, 4 * kBlock));
  EXPECT_EQ(prepared.substr(4 * kBlock, kBlock), wanted.substr(4 * kBlock, kBlock));
  EXPECT_EQ(checkAvailableBlocks(dir / "temp", bl),
            (std::vector<bool>{true, true, true, true, true, false}));

  // An empty block list leaves an empty temporary file.
  ASSERT_TRUE(prepareTempFile(dir / "final", dir / "temp", {}, {}, {}).has_value());
  EXPECT_EQ(fs::file_size(dir / "temp"), 0u);
}

TEST(SignatureTest, Adler32MatchesTheDefinitionAtEveryLengthAndAlignment) {
  // Reduces after every byte, so no sum can overflow and both halves fit in 16 bits. For the
  // single byte 'a' (97), a and b both become 98 and the result is 0x00620062; empty input gives
  // 1.
  const auto reference = [](std::string_view data) {
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
      a = (a + c) % 65521;
      b = (b + a) % 65521;
    }
    return (b << 16) | a;
  };
  // Random bytes and all-0xff bytes (the largest sums) at lengths around the vector width, the
  // reduction run of 5552 bytes and a whole block, from several alignments.
  const std::string random = Pattern(100000, 7);
  const std::string ones(100000, '\xff');
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  // The longest length plus the largest offset is 99993, which stays within the 100000 bytes;
  // substr would otherwise shorten the view silently and test another length than the one
  // reported.
  for (size_t n : {5520, 5551, 5552, 5553, 5584, 11104, 65535, 65536, 99990}) lengths.push_back(n);
  for (const std::string* source : {&random, &ones}) {
    for (size_t offset = 0; offset < 4; ++offset) {
      for (size_t n : lengths) {
        const std::string_view data = std::string_view(*source).substr(offset, n);
        ASSERT_EQ(blocks::Adler32(data), reference(data)) << "length " << n << " at " << offset;
      }
    }
  }
}

TEST(SignatureTest, LargeFilesAreSignedAlikeWhicheverWayTheyAreRead) {
  TempDir dir;
  // Large enough to be signed by several threads at once; the last block is short.
  const std::string content = Pattern(40 * 1024 * 1024 + 123, 8);
  WriteFile(dir / "f", content);
  auto parallel = blocks::ComputeFileSignature(dir / "f", 0);
  size_t visited = 0;
  // The visitor bumps a plain counter without a lock, so it relies on being called for one block
  // at a time.
  auto sequential = blocks::ComputeFileSignature(
      dir / "f", 0, [&](const blocks::BlockSignature&, std::span<const uint8_t>) { ++visited; });
  auto weak = blocks::ComputeFileSignature(dir / "f", 0, nullptr, /*strong_hashes=*/false);
  ASSERT_TRUE(parallel.has_value() && sequential.has_value() && weak.has_value());
  // The division drops the short last block and the added one counts it again; for an exact
  // multiple of the block size this would be one too many.
  ASSERT_EQ(parallel->blocks.size(), content.size() / kBlock + 1);
  EXPECT_EQ(visited, parallel->blocks.size());
  EXPECT_EQ(parallel->blocks, sequential->blocks);
  ASSERT_EQ(weak->blocks.size(), parallel->blocks.size());
  for (size_t i = 0; i < weak->blocks.size(); ++i) {
    // Clearing the strong hash in a copy lets one comparison cover the remaining fields, and shows
    // that a signature made without strong hashes leaves that field empty.
    auto strongless = parallel->blocks[i];
    strongless.strong_hash.clear();
    ASSERT_EQ(weak->blocks[i], strongless) << i;
  }
}

TEST_F(TransferTest, BlockPathFetchesOnlyChangedBlocksAndRecordsTheFile) {
  std::string content = Pattern(8 * kBlock + 5, 2);
  WriteLocal("f.bin", content);
  content[3 * kBlock] ^= 1;
  auto meta = Remote("f.bin", content, T + 7);
  meta.file_mode = 0640;
  ASSERT_TRUE(transfer_->SyncFile(meta, folder_).has_value());
  // The trailing 1 is the number of blocks asked for, not an index: the changed block is number 3.
  EXPECT_EQ(peer_.Calls(), (std::vector<std::string>{"blocklist f.bin", "blocks f.bin 1"}));
  EXPECT_EQ(ReadFile(Local("f.bin")), content);
  EXPECT_EQ(fs::status(Local("f.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // stat gives the time directly in Unix seconds, which avoids converting from the clock of
  // std::filesystem.
  struct stat st {};
  ASSERT_EQ(::stat(Local("f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, T + 7) << "set to the peer's time";
  // The index must describe the file as it was committed, with the peer's hash, time and mode.
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("f.bin").version_hash, meta.version_hash);
  EXPECT_EQ(core::ToUnixSeconds(index->at("f.bin").modified), T + 7);
  EXPECT_EQ(index->at("f.bin").file_mode, 0640u);
  EXPECT_TRUE(stats_->GetStats().active_transfers.empty());
  EXPECT_TRUE(stats_->IsPathInCooldown(folder_.id, "f.bin"));
}

TEST_F(TransferTest, ADownloadTakesOnlyThePermissionBitsOfThePeersMode) {
  auto meta = Remote("tool", "#!/bin/sh\n");
  // 06755 is 0755 plus the set-user-ID and set-group-ID bits (04000 and 02000). Those two must be
  // dropped both on disk and in the index, so that the recorded mode equals the real one.
  meta.file_mode = 06755;
  ASSERT_TRUE(transfer_->SyncFile(meta, folder_).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(Local("tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto index = db_->GetIndex(folder_.id);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("tool").file_mode, 0755u);
}

TEST_F(TransferTest, ABlockThatOnlyLooksUnchangedIsFetchedAfterAll) {
  std::string content = Pattern(3 * kBlock, 9);
  content[2 * kBlock + 7] ^= 1;  // block 2 really changed
  std::string local = Pattern(3 * kBlock, 9);
  // Block 1 differs by two bytes 65521 apart trading places: its Adler-32 stays the same.
  const size_t i = kBlock + 3, j = i + 65521;
  // Swapping two bytes keeps the plain sum. The second sum weights each byte by its distance from
  // the block's end, so the swap shifts it by the distance times the byte difference: 65521 * 1,
  // which is 0 modulo 65521. Both positions, 3 and 65524 within the block, must lie in block 1, so
  // the block size has to exceed 65524.
  local[i] = 'a';
  local[j] = 'b';
  content[i] = 'b';
  content[j] = 'a';
  ASSERT_EQ(blocks::Adler32(std::string_view(local).substr(kBlock, kBlock)),
            blocks::Adler32(std::string_view(content).substr(kBlock, kBlock)));
  WriteLocal("f.bin", local);
  auto meta = Remote("f.bin", content);
  ASSERT_TRUE(transfer_->SyncFile(meta, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("f.bin")), content);
  // The first request covers block 2, whose checksum differs. The second covers block 1, whose
  // equal checksum had hidden the change.
  EXPECT_EQ(peer_.Calls(),
            (std::vector<std::string>{"blocklist f.bin", "blocks f.bin 1", "blocks f.bin 1"}));
  EXPECT_FALSE(fs::exists(Local("f.bin.tmp-lorvane")));
}

TEST_F(TransferTest, AFailedBlockListLeavesNoTemporaryFile) {
  WriteFile(Local("f.bin"), Pattern(2 * kBlock, 10));
  core::FileMetadata meta;
  meta.relative_path = "f.bin";  // the peer has no such file
  meta.size = 2 * kBlock;
  meta.version_hash = util::Sha256Hex("x");
  Status st = transfer_->SyncFile(meta, folder_);
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(st.error().message().rfind("get block list failed: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(fs::exists(Local("f.bin.tmp-lorvane")));
  EXPECT_EQ(ReadFile(Local("f.bin")), Pattern(2 * kBlock, 10));
}

TEST_F(TransferTest, LargeStreamsAreWrittenAndCheckedOffTheReceivingThread) {
  // Large enough to be written by the writing thread, in pieces the peer sends 128 KiB at a time.
  const std::string content = Pattern(6 * 1024 * 1024 + 5, 11);
  auto meta = Remote("big.bin", content);
  ASSERT_TRUE(transfer_->SyncFile(meta, folder_).has_value());
  EXPECT_EQ(ReadFile(Local("big.bin")), content);
  // Content that does not hash to the announced value is not committed.
  auto other = Remote("other.bin", content);
  // The scripted messages are sent in place of the peer's correct file. The first 4 MiB are
  // genuine, so the fault lies only in the tail, after much data has already been received.
  peer_.scripted = {{0, content.substr(0, 4 * 1024 * 1024), true, ""},
                    {0, "tail that is not it", true, ""}};
  Status st = transfer_->SyncFile(other, folder_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("integrity check failed. Expected ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(fs::exists(Local("other.bin")));
  EXPECT_FALSE(fs::exists(Local("other.bin.tmp-lorvane")));
}

TEST_F(TransferTest, BadAnswersLeaveTheFinalFileUntouched) {
  const std::string old_content = Pattern(3 * kBlock, 3);
  std::string content = old_content;
  content[kBlock] ^= 1;
  // The file has blocks 0 to 2, so index 3 is the first one out of range. After a bad index or a
  // peer error the temporary file stays, and its good blocks can be reused by a later attempt;
  // after a failed hash check it is removed.
  const struct {
    const char* name;
    BlockData message;
    const char* want;
    bool temp_stays;
  } cases[] = {
      {"index past the list",
       {3, std::string(kBlock, 'x'), true, ""},
       "received invalid block index",
       true},
      {"negative index", {-1, "x", true, ""}, "received invalid block index", true},
      {"peer error", {1, "", false, "disk on fire"}, "remote error: disk on fire", true},
      {"wrong bytes",
       {1, std::string(kBlock, 'x'), true, ""},
       "integrity check failed after download. Expected ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old file and no temporary one; a file kept by the previous case
    // would otherwise supply blocks and spoil the check on temp_stays.
    WriteFile(Local("f.bin"), old_content);
    fs::remove(Local("f.bin.tmp-lorvane"));
    auto meta = Remote("f.bin", content);
    peer_.scripted = {c.message};
    Status st = transfer_->SyncFile(meta, folder_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
    EXPECT_EQ(ReadFile(Local("f.bin")), old_content);
    EXPECT_EQ(fs::exists(Local("f.bin.tmp-lorvane")), c.temp_stays);
  }
  EXPECT_TRUE(stats_->GetStats().active_transfers.empty());
}

TEST_F(TransferTest, StreamedDownloadCreatesNewFilesAndCleansUpAfterFailure) {
  // Nothing local: one whole-file request, parents created, empty files too.
  for (const std::string& content : {Pattern(300 * 1024, 4), std::string()}) {
    SCOPED_TRACE(content.size());
    auto meta = Remote("new/dir/f.bin", content);
    // Removing the whole tree makes the second, empty file start without a local copy or parent
    // directories too.
    fs::remove_all(Local("new"));
    ASSERT_TRUE(transfer_->SyncFile(meta, folder_).has_value());
    EXPECT_EQ(ReadFile(Local("new/dir/f.bin")), content);
    EXPECT_EQ(peer_.Calls().back(), "stream new/dir/f.bin");
  }
  // A peer error or a wrong content removes the temporary file, so the retry starts over.
  const struct {
    BlockData message;
    const char* want;
  } cases[] = {
      {{0, "", false, "gone"}, "stream error: gone"},
      {{0, "not it", true, ""}, "integrity check failed. Expected "},
  };
  // Unlike the block path, a stream removes its temporary file even after a peer error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto meta = Remote("g.bin", "the real content");
    peer_.scripted = {c.message};
    Status st = transfer_->SyncFile(meta, folder_);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
    EXPECT_FALSE(fs::exists(Local("g.bin")));
    EXPECT_FALSE(fs::exists(Local("g.bin.tmp-lorvane")));
  }
  core::FileMetadata dir;
  dir.relative_path = "made/here";
  dir.is_directory = true;
  ASSERT_TRUE(transfer_->SyncFile(dir, folder_).has_value());
  EXPECT_TRUE(fs::is_directory(Local("made/here")));
}

TEST_F(TransferTest, ALocalChangeMadeWhileTheDataCameIsKept) {
  // An edit with a later time, or a recorded deletion later than the fetched version, happens
  // while the download runs: the download ends with an error and leaves the local state alone.
  auto meta = Remote("edited.txt", "fetched version", T);
  // The callback plays the user who edits the file while SyncFile is running. Its time, T + 60, is
  // later than the fetched version's T, so the edit wins.
  Status edited = transfer_->SyncFile(meta, folder_, nullptr, [&] {
    WriteFile(Local("edited.txt"), "edited here");
    ASSERT_TRUE(util::SetTimesAndMode(Local("edited.txt"), core::FromUnixSeconds(T + 60), 0));
  });
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().message(), "local file changed after the download was planned");
  EXPECT_EQ(ReadFile(Local("edited.txt")), "edited here");

  auto gone = Remote("deleted.txt", "fetched version", T);
  Status deleted = transfer_->SyncFile(gone, folder_, nullptr, [&] {
    // No file ever existed on disk here, so the database record is the only sign of the deletion.
    ASSERT_TRUE(db_->MarkDeleted(folder_.id, "deleted.txt", core::FromUnixSeconds(T + 60), ""));
  });
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "local file deleted after the download was planned");
  EXPECT_FALSE(fs::exists(Local("deleted.txt")));
  EXPECT_FALSE(fs::exists(Local("deleted.txt.tmp-lorvane")));

  // A local file older than the fetched version is replaced as planned.
  WriteFile(Local("older.txt"), "older here");
  ASSERT_TRUE(util::SetTimesAndMode(Local("older.txt"), core::FromUnixSeconds(T - 60), 0));
  ASSERT_TRUE(transfer_->SyncFile(Remote("older.txt", "newer there", T), folder_).has_value());
  EXPECT_EQ(ReadFile(Local("older.txt")), "newer there");
}

TEST_F(TransferTest, PushSendsChunksWithMetadataAndOneFinalPieceForAnEmptyFile) {
  const std::string content = Pattern(300 * 1024, 5);
  WriteFile(Local("big.bin"), content);
  WriteFile(Local("empty.txt"), "");
  core::FileMetadata big;
  big.relative_path = "big.bin";
  // The extra 5 milliseconds make the comparison of times below also prove that fractions of a
  // second reach the peer.
  big.modified = core::FromUnixSeconds(T) + std::chrono::milliseconds(5);
  big.version_hash = util::Sha256Hex(content);
  big.file_mode = 0600;
  ASSERT_TRUE(transfer_->PushFile(big, folder_).has_value());
  auto pieces = peer_.Pieces();
  // With equal chunks and a shorter last one, three pieces for 300 KiB mean a chunk size of at
  // least 100 and less than 150 KiB.
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i].meta;
    EXPECT_EQ(p.folder_id, "folder-1");
    EXPECT_EQ(p.relative_path, "big.bin");
    EXPECT_EQ(p.version_hash, big.version_hash);
    // The size in the metadata was never set, so the total must come from the file itself.
    EXPECT_EQ(p.total_size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(p.modified, big.modified);
    EXPECT_EQ(p.file_mode, 0600u);
    // Each offset must equal the bytes joined so far, which rules out gaps, overlaps and
    // reordering.
    EXPECT_EQ(p.offset, static_cast<int64_t>(joined.size()));
    EXPECT_EQ(p.is_final, i == 2);
    joined += pieces[i].data;
  }
  EXPECT_EQ(joined, content);

  core::FileMetadata empty;
  empty.relative_path = "empty.txt";
  empty.version_hash = util::Sha256Hex("");
  ASSERT_TRUE(transfer_->PushFile(empty, folder_).has_value());
  pieces = peer_.Pieces();
  // The peer keeps collecting across pushes: three pieces of the big file, then one for the empty
  // file. That single piece is needed to carry the metadata and the final mark.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_TRUE(pieces[3].meta.is_final);
  EXPECT_TRUE(pieces[3].data.empty());
  EXPECT_EQ(pieces[3].meta.version_hash, util::Sha256Hex(""));
  EXPECT_EQ(pieces[3].meta.total_size, 0);

  core::FileMetadata dir;
  dir.relative_path = "sub";
  dir.is_directory = true;
  ASSERT_TRUE(transfer_->PushFile(dir, folder_).has_value());
  pieces = peer_.Pieces();
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_TRUE(pieces[4].meta.is_directory);
  EXPECT_TRUE(pieces[4].meta.is_final);
  EXPECT_TRUE(stats_->GetStats().active_transfers.empty());
}

TEST_F(TransferTest, RefusalsCarryTheirTexts) {
  WriteFile(Local("f.txt"), "x");
  core::FileMetadata f;
  f.relative_path = "f.txt";
  // One refusal serves the push, the delete and the rename, so the differing prefixes show which
  // operation was turned down. The missing file fails earlier, when it is opened locally.
  peer_.answer = {false, "no space"};
  const struct {
    const char* name;
    // Storing the calls delays them until the loop, where the trace already names the case. The
    // lambdas capture by reference, so f must outlive the table.
    std::function<Status()> call;
    const char* want;
  } cases[] = {
      {"push", [&] { return transfer_->PushFile(f, folder_); }, "push rejected: no space"},
      {"delete", [&] { return transfer_->PushDelete(f, folder_); },
       "push delete rejected: no space"},
      {"rename", [&] { return transfer_->PushRename(f, "old.txt", folder_); },
       "push rename rejected: no space"},
      {"missing file",
       [&] {
         core::FileMetadata missing = f;
         missing.relative_path = "missing.txt";
         return transfer_->PushFile(missing, folder_);
       },
       "failed to open local file: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
  }
}

}  // namespace
}  // namespace lorvane::sync
