// Block transfer and push operations of the peer server, and the path confinement every one of
// them applies, over real TLS connections on 127.0.0.1.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks/signature.h"
#include "p2p_testing.h"
#include "util/file_io.h"
#include "util/files.h"
#include "util/sha256.h"

namespace lorvane::p2p {
namespace {

namespace fs = std::filesystem;
namespace pb = ::p2p;
using lorvane::testing::ReadFile;
using lorvane::testing::WriteFile;
using testing::Identity;
using testing::kCallTimeout;
using testing::MakeIdentity;
using testing::TestNode;

// Byte i is seed plus (i * 7 + i / 65536) % 26. The i / 65536 term shifts the sequence at each 64
// KiB block, so block n starts at letter 9n % 26: 'a', then 'j', then 's'. Neighbouring blocks
// therefore differ, and a block served from the wrong index shows up as wrong content. Seeds such
// as 'k' or 'p' run past 'z' into other byte values, which does no harm because contents are
// compared as raw bytes.
std::string pattern(size_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 65536) % 26);
  return s;
}

// ASSERT_TRUE needs a void function and returns from this helper alone, so a failure here marks
// the test as failed but lets the caller run on.
void setMtime(const fs::path& path, int64_t unix_seconds) {
  ASSERT_TRUE(util::SetTimesAndMode(path, core::FromUnixSeconds(unix_seconds), 0).has_value());
}

class TransferTest : public ::testing::Test {
 protected:
  // Pairing and sharing come before Connect, so each test starts with a client that already has
  // access to one folder. Tests write files below root directly and reach the same files through
  // client.
  void SetUp() override {
    node.Pair(peer);
    folder = node.AddFolder("docs");
    node.Share(folder, peer.id);
    root = node.FolderPath(folder);
    client = node.Connect(peer);
  }

  // Pushes `content` in pieces of `piece` bytes, in the order given by `order` (piece numbers),
  // the last piece in that order carrying is_final when `mark_final`.
  Result<CallResult> push(const std::string& path, const std::string& content,
                          const std::string& hash, size_t piece = kChunk,
                          std::vector<size_t> order = {}, bool mark_final = true, uint32_t mode = 0,
                          int64_t modified = 1700000000) {
    // Rounds up, so a short tail gets a piece of its own: 3 * 131072 + 17 bytes make 4 pieces.
    // Empty content still counts as one piece, because a push without any piece creates no file.
    const size_t pieces = content.empty() ? 1 : (content.size() + piece - 1) / piece;
    if (order.empty()) {
      for (size_t i = 0; i < pieces; ++i) order.push_back(i);
    }
    auto stream = client->PushBlocks(kCallTimeout);
    for (size_t k = 0; k < order.size(); ++k) {
      // k counts pieces in sending order and i is the place in the content. With order {2, 0, 3,
      // 1} the first piece sent starts at offset 2 * piece.
      const size_t i = order[k];
      PushPiece p;
      p.folder_id = folder;
      p.relative_path = path;
      p.version_hash = hash;
      p.total_size = static_cast<int64_t>(content.size());
      p.modified = core::FromUnixSeconds(modified);
      p.file_mode = mode;
      p.offset = static_cast<int64_t>(i * piece);
      // The start is clamped to the content size because substr throws when it begins past the
      // end. The last piece comes out shorter by itself.
      p.data = std::string_view(content).substr(std::min(content.size(), i * piece), piece);
      // Finality follows the sending order, not the offset: with {2, 0, 3, 1} it is piece 1 that
      // carries the flag, although piece 3 holds the end of the file.
      p.is_final = mark_final && k + 1 == order.size();
      // A failed write means the call is already over. The reason is not known here; it comes out
      // of Finish below.
      if (!stream->Write(p)) break;
    }
    return stream->Finish();
  }

  // Joins the received data in order of arrival, so a caller can compare it with the blocks in the
  // order it expects. Without a status argument a failed call fails the test; with one, the error
  // is handed back and the caller judges it.
  std::string requestAll(const std::string& path, const std::vector<int32_t>& indices,
                         std::vector<int32_t>* got_indices = nullptr, Status* status = nullptr) {
    std::string data;
    Status st = client->RequestBlocks(
        folder, path, indices,
        [&](BlockData& b) {
          EXPECT_TRUE(b.success);
          EXPECT_LE(b.data.size(), kChunk);
          // Records the index that came with each piece, which is how tests see which blocks were
          // answered and in what order.
          if (got_indices != nullptr) got_indices->push_back(b.index);
          b.data.AppendTo(data);
          return OkStatus();
        },
        kCallTimeout);
    if (status != nullptr) *status = st;
    // The message is evaluated only when the expectation fails, and then st does hold an error, so
    // calling error() is valid.
    EXPECT_TRUE(st.has_value() || status != nullptr) << st.error().message();
    return data;
  }

  // Counts the rows for this one peer, action and path. The flush comes first so that history not
  // yet written to the table is included.
  int64_t historyRows(const std::string& action, const std::string& path) {
    node.stats->FlushHistory();
    return node.QueryInt(
        "SELECT COUNT(*) FROM sync_history WHERE action = ? AND relative_path = ? AND peer_id = ?",
        {action, path, peer.id});
  }

  // Serves as the default piece size of push and as the upper bound requestAll puts on a received
  // piece. It spans two 64 KiB blocks. Use in the default argument above is allowed because
  // default arguments are read with the class complete.
  static constexpr size_t kChunk = 128 * 1024;
  TestNode node;
  // Created with the fixture object, so the identity exists before SetUp pairs and connects it.
  Identity peer = MakeIdentity();
  core::FolderID folder;
  fs::path root;
  // Declared after node, and members are destroyed in reverse order, so the client goes away while
  // the node still exists.
  std::unique_ptr<PeerClient> client;
};

// Three full blocks and a tail of 10 bytes give four signatures, the last with size 10. The third
// argument is a text that matches no hash, and the list still describes the file as it is on disk.
TEST_F(TransferTest, GetBlockListSignsEveryBlock) {
  const std::string content = pattern(3 * 65536 + 10);
  WriteFile(root / "sub/a.bin", content);
  auto list = client->GetBlockList(folder, "sub/a.bin", "ignored", kCallTimeout);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& b = (*list)[i];
    // substr stops at the end of the content, so the last round yields the 10-byte tail without a
    // special case.
    const std::string bytes = content.substr(i * 65536, 65536);
    EXPECT_EQ(b.offset, static_cast<int64_t>(i * 65536));
    EXPECT_EQ(b.size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(b.weak_hash, blocks::Adler32(bytes));
    // strong_hash holds raw digest bytes, so they are turned into hex before the comparison with
    // the hex digest.
    EXPECT_EQ(util::HexEncode(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(b.strong_hash.data()), b.strong_hash.size())),
              util::Sha256Hex(bytes));
  }
  auto missing = client->GetBlockList(folder, "nope.bin", "", kCallTimeout);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "rpc error: code = NotFound desc = file not found");
}

TEST_F(TransferTest, RequestBlocksStreamsTheWholeFileOrTheBlocksAsked) {
  const std::string content = pattern(10 * 65536 - 100);  // ten blocks, the last short
  WriteFile(root / "big.bin", content);
  WriteFile(root / "empty.bin", "");

  // The index -1 standing alone asks for the whole file.
  EXPECT_EQ(requestAll("big.bin", {-1}), content);
  // The ten blocks sent for one request add up to a single "upload" row, so history counts
  // transfers rather than blocks.
  EXPECT_EQ(historyRows("upload", "big.bin"), 1);
  // One piece, or a whole number of pieces: the last one still arrives, with the status.
  for (size_t size : {size_t{1}, size_t{1000}, size_t{128 * 1024 - 1}, size_t{128 * 1024},
                      size_t{128 * 1024 + 1}, size_t{2 * 128 * 1024}}) {
    SCOPED_TRACE(size);
    // Rewrites the same path with a different length in each round, so an answer built from the
    // earlier file would also show up here.
    WriteFile(root / "piece.bin", content.substr(0, size));
    EXPECT_EQ(requestAll("piece.bin", {-1}), content.substr(0, size));
  }

  // Indices outside the file are skipped without an error, and the answer keeps the order asked:
  // {9, 0} returns block 9 first. Beside another index, -1 loses its meaning of the whole file and
  // is skipped like -2, so {-1, 3} yields block 3 alone. An empty list yields nothing.
  const struct {
    std::vector<int32_t> asked;
    std::vector<int32_t> answered;
  } cases[] = {
      {{5, 999, -2}, {5}},
      {{-1, 3}, {3}},
      {{9, 0}, {9, 0}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> got;
    std::string data = requestAll("big.bin", c.asked, &got);
    EXPECT_EQ(got, c.answered);
    std::string want;
    // Block 9 starts at 589824 and the file has 655260 bytes, so substr cuts that block to 65436
    // bytes.
    for (int32_t i : c.answered) want += content.substr(static_cast<size_t>(i) * 65536, 65536);
    EXPECT_EQ(data, want);
  }

  // A request for all of an empty file succeeds without calling the receiver once.
  std::vector<int32_t> got;
  EXPECT_EQ(requestAll("empty.bin", {-1}, &got), "");
  EXPECT_TRUE(got.empty());

  Status missing;
  // Passing a status keeps requestAll from failing the test on the expected error. The wording
  // also differs from GetBlockList, which says "file not found" for the same path.
  requestAll("nope.bin", {-1}, nullptr, &missing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "rpc error: code = NotFound desc = file open failed");
}

TEST_F(TransferTest, CancelCutsOffTheCallUnderWayAndEveryLaterOne) {
  // Large enough that the stream is still running when the first piece arrives.
  WriteFile(root / "big.bin", pattern(64 * 65536));
  // The file is 4 MiB, so it needs at least 32 pieces of 128 KiB. That gives the bound of 32
  // checked below.
  int pieces = 0;
  Status st = client->RequestBlocks(
      folder, "big.bin", {-1},
      [&](BlockData&) {
        // Cancels from inside the receiver while the call is running. The receiver still returns
        // OK, so the error that follows comes from Cancel and not from a rejected piece.
        if (++pieces == 1) client->Cancel();
        return OkStatus();
      },
      kCallTimeout);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("code = Canceled"), std::string::npos)
      << st.error().message();
  // Receiving 32 pieces or more would mean that the whole file had been delivered despite the
  // cancellation.
  EXPECT_LT(pieces, 32);

  // Cancel is permanent for this client: a call started afterwards fails with the same code
  // instead of reaching the server's answer.
  auto later = client->GetBlockList(folder, "big.bin", "", kCallTimeout);
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find("code = Canceled"), std::string::npos)
      << later.error().message();
  // PushBlocks still hands out a stream object after Cancel, so the failure can be seen only
  // through Finish.
  auto push = client->PushBlocks(kCallTimeout);
  auto pushed = push->Finish();
  EXPECT_FALSE(pushed.has_value());
}

TEST_F(TransferTest, RequestBlocksAnswersEachBlockAtMostOnce) {
  WriteFile(root / "big.bin", pattern(3 * 65536));
  // 100,000 copies of one index would read the same block 100,000 times.
  for (const std::vector<int32_t>& asked :
       {std::vector<int32_t>(100000, 0), std::vector<int32_t>{2, 1, 2}}) {
    SCOPED_TRACE(asked.size());
    std::vector<int32_t> got;
    Status st;
    requestAll("big.bin", asked, &got, &st);
    // The whole list is checked before the first block goes out. For {2, 1, 2} the first two
    // indices are valid, yet got stays empty.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "rpc error: code = InvalidArgument desc = duplicate block index");
    EXPECT_TRUE(got.empty());
  }
  // Indices past the end may repeat: they are skipped without a read.
  std::vector<int32_t> got;
  requestAll("big.bin", {7, 1, 7, -5, -5}, &got);
  // The file has blocks 0 to 2, so 7 and -5 are out of range and may repeat, while block 1 is
  // answered once.
  EXPECT_EQ(got, std::vector<int32_t>{1});
}

TEST_F(TransferTest, PushPiecesStayWithinTheAnnouncedSize) {
  // Each case sends one piece; hashing a sparse file up to a far offset would cost CPU time
  // growing with the offset, for one byte sent.
  const struct {
    const char* name;
    int64_t total_size;
    // The end of the piece counts, not just its start: offset 2 with 3 bytes reaches 5, past the 4
    // announced, and is refused.
    int64_t offset;
    std::string data;
    std::string want;  // the call's error, or the in-band error after "" for a call that ends OK
  } cases[] = {
      {"far offset", 1, int64_t{32} << 30, "x",
       "rpc error: code = InvalidArgument desc = piece beyond the announced size"},
      {"past the size", 4, 2, "abc",
       "rpc error: code = InvalidArgument desc = piece beyond the announced size"},
      {"negative offset", 4, -1, "a",
       "rpc error: code = InvalidArgument desc = piece beyond the announced size"},
      {"negative size", -1, 0, "", "rpc error: code = InvalidArgument desc = invalid size"},
      {"more than the disk holds", int64_t{1} << 62, 0, "a",
       "rpc error: code = ResourceExhausted desc = not enough disk space"},
      {"short", 8, 0, "abc", "incomplete push: received 3 of 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = client->PushBlocks(kCallTimeout);
    PushPiece p;
    p.folder_id = folder;
    p.relative_path = "sparse.bin";
    // The hash matches the bytes sent, so a case cannot fail on its hash and has to be stopped by
    // the size checks.
    p.version_hash = util::Sha256Hex(c.data);
    p.total_size = c.total_size;
    p.offset = c.offset;
    p.data = c.data;
    p.is_final = true;
    (void)stream->Write(p);
    auto result = stream->Finish();
    // Bad ranges end the call with an error status, while a push that merely stops short ends OK
    // and reports the failure in the result. Both forms are compared with the same text.
    if (result.has_value()) {
      EXPECT_FALSE(result->success);
      EXPECT_EQ(result->error_message, c.want);
    } else {
      EXPECT_EQ(result.error().message(), c.want);
    }
    // A refused piece must leave neither the final file nor the temporary one, whichever of the
    // two ways it was refused.
    EXPECT_FALSE(fs::exists(root / "sparse.bin"));
    EXPECT_FALSE(fs::exists(root / "sparse.bin.tmp-lorvane-push"));
  }
}

TEST_F(TransferTest, AnOverlongFolderIdIsCutShortInTheAnswer) {
  // The answer repeats only the first 64 characters of the id and states its full length, so the
  // size of the error does not grow with the size of the request.
  const std::string id(100000, 'f');
  auto list = client->GetBlockList(id, "a.txt", "", kCallTimeout);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "rpc error: code = NotFound desc = folder " +
                                        std::string(64, 'f') +
                                        "... (100000 bytes) not found on remote");
}

TEST_F(TransferTest, PushWritesThroughATempFileAndIndexesTheResult) {
  // Four pieces, the last of 17 bytes. The order used below puts the final flag on piece 1, so the
  // server cannot take the final piece to be the end of the file.
  const std::string content = pattern(3 * kChunk + 17);
  // Pieces arrive out of order; each lands at its offset.
  auto result = push("dir/new.bin", content, util::Sha256Hex(content), kChunk, {2, 0, 3, 1}, true,
                     0640, 1700000123);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->success) << result->error_message;
  EXPECT_EQ(ReadFile(root / "dir/new.bin"), content);
  EXPECT_FALSE(fs::exists(root / "dir/new.bin.tmp-lorvane-push"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "dir/new.bin").c_str(), &st), 0);
  // The mode and time set on the file come from the pieces, not from the moment of writing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000123);
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->count("dir/new.bin"), 1u);
  // Compares the entire row, so the index has to agree with the file just checked in time, size,
  // hash and mode.
  EXPECT_EQ(index->at("dir/new.bin"),
            (core::FileMetadata{"dir/new.bin", core::FromUnixSeconds(1700000123),
                                static_cast<int64_t>(content.size()), util::Sha256Hex(content),
                                false, false, 0640}));
  // History is seen from this node: a push from the peer counts as a "download" here, and blocks
  // the peer requests count as an "upload".
  EXPECT_EQ(historyRows("download", "dir/new.bin"), 1);
}

TEST_F(TransferTest, PushWithAWrongHashLeavesTheOldFileAndRow) {
  WriteFile(root / "a.txt", "old");
  setMtime(root / "a.txt", 100);
  // Gives the old file a matching row, so the test can tell whether a failed push changes either
  // of them.
  ASSERT_TRUE(node.db->UpdateFile(folder, "a.txt", 3, core::FromUnixSeconds(100),
                                  util::Sha256Hex("old"), false, 0));
  const std::string announced = util::Sha256Hex("something else");
  // push stamps the content 1700000000 by default, far later than the old file's 100. It is
  // therefore not refused as outdated and gets as far as the hash comparison.
  auto result = push("a.txt", "new content", announced);
  ASSERT_TRUE(result.has_value());
  // A wrong hash is reported in the result with the call itself ending OK, so both levels have to
  // be checked.
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->error_message,
            "hash mismatch: expected " + announced + ", got " + util::Sha256Hex("new content"));
  EXPECT_EQ(ReadFile(root / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(root / "a.txt.tmp-lorvane-push"));
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("a.txt").version_hash, util::Sha256Hex("old"));
  EXPECT_EQ(index->at("a.txt").size, 3);
}

TEST_F(TransferTest, PushEdgeCases) {
  // A stream that ends without is_final is finished like one that had it.
  const std::string content = pattern(kChunk + 5);
  // Sends two pieces, neither marked final. Closing the stream is what completes the file.
  auto unfinished = push("nofinal.bin", content, util::Sha256Hex(content), kChunk, {}, false);
  ASSERT_TRUE(unfinished.has_value());
  EXPECT_TRUE(unfinished->success) << unfinished->error_message;
  EXPECT_EQ(ReadFile(root / "nofinal.bin"), content);

  // An empty file: one final piece without data.
  auto empty = push("empty.txt", "", util::Sha256Hex(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->success) << empty->error_message;
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);
  // Mode 0 keeps the mode the file was created with.
  struct stat st {};
  ASSERT_EQ(::stat((root / "empty.txt").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, and files created in between would get the wrong mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for example, the file is expected to have mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // A stream without any piece succeeds and changes nothing.
  auto nothing = client->PushBlocks(kCallTimeout)->Finish();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->success);

  // A directory: created, no index row.
  auto stream = client->PushBlocks(kCallTimeout);
  PushPiece dir;
  dir.folder_id = folder;
  dir.relative_path = "photos/2024";
  // A directory travels as one final piece with no hash, size or data. The parent "photos" does
  // not exist yet and is created along with it.
  dir.is_directory = true;
  dir.is_final = true;
  ASSERT_TRUE(stream->Write(dir));
  auto made = stream->Finish();
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->success);
  EXPECT_TRUE(fs::is_directory(root / "photos/2024"));
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->count("photos/2024"), 0u);
  EXPECT_EQ(index->count("nofinal.bin"), 1u);

  // An unknown folder.
  auto other = client->PushBlocks(kCallTimeout);
  // Copies the directory piece that has just succeeded, so the folder id is the one difference
  // that can cause the refusal.
  PushPiece lost = dir;
  lost.folder_id = "unknown";
  ASSERT_TRUE(other->Write(lost));
  auto refused = other->Finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "rpc error: code = NotFound desc = folder not found or access denied");
}

TEST_F(TransferTest, ASecondWriterOfAPathIsRefusedWhileAPushWritesIt) {
  // Push A sends its first piece and pauses; push B of the same path, and a rename onto it, come
  // while A's temporary file is open. A must own its file: the final path ends up holding what A
  // sent, and the index records A's hash.
  const std::string a = pattern(300000, 'a');
  const std::string b = pattern(1024 * 1024, 'k');
  PushPiece piece;
  piece.folder_id = folder;
  piece.relative_path = "shared.bin";
  piece.version_hash = util::Sha256Hex(a);
  piece.total_size = static_cast<int64_t>(a.size());
  piece.modified = core::FromUnixSeconds(1700000000);
  piece.data = std::string_view(a).substr(0, kChunk);
  auto first = client->PushBlocks(kCallTimeout);
  ASSERT_TRUE(first->Write(piece));
  // A successful Write does not mean that the server has handled the piece. Without this wait push
  // B could arrive first and take the path itself.
  ASSERT_TRUE(lorvane::testing::WaitUntil(
      [&] { return fs::exists(root / "shared.bin.tmp-lorvane-push"); }));

  auto second = push("shared.bin", b, util::Sha256Hex(b));
  // The refused push ends with an Aborted status, whereas the rename below gets the same text
  // inside a successful call.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "rpc error: code = Aborted desc = another transfer is writing this file");
  WriteFile(root / "other.txt", "other");
  auto renamed = client->PushRename(folder, "other.txt", "shared.bin", core::FromUnixSeconds(1), 0,
                                    kCallTimeout);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_FALSE(renamed->success);
  EXPECT_EQ(renamed->error_message, "another transfer is writing this file");

  // The piece keeps its path, hash and total size from the first write; only the range and the
  // final flag change.
  piece.offset = kChunk;
  piece.data = std::string_view(a).substr(kChunk);
  piece.is_final = true;
  ASSERT_TRUE(first->Write(piece));
  auto done = first->Finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(done->success) << done->error_message;
  EXPECT_EQ(ReadFile(root / "shared.bin"), a);
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  // The hash must be that of A, which shows that neither refused call touched the row.
  EXPECT_EQ(index->at("shared.bin").version_hash, util::Sha256Hex(a));

  // Once A is done, the path is free again for a later version.
  auto later = push("shared.bin", b, util::Sha256Hex(b), kChunk, {}, true, 0, 1700000001);
  // This push is stamped one second after A. With the same second and other content it would be
  // refused, as the case "other-same-second" further down shows.
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_TRUE(later->success) << later->error_message;
  EXPECT_EQ(ReadFile(root / "shared.bin"), b);
}

TEST_F(TransferTest, OnlyPermissionBitsAreTakenFromAPeer) {
  // Set-user-id, set-group-id and sticky bits never reach a file or the index, by push or rename.
  auto pushed =
      push("tool", "#!/bin/sh\n", util::Sha256Hex("#!/bin/sh\n"), kChunk, {}, true, 04755);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  EXPECT_TRUE(pushed->success) << pushed->error_message;
  auto renamed =
      client->PushRename(folder, "tool", "copy", core::FromUnixSeconds(1), 07750, kCallTimeout);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_TRUE(renamed->success) << renamed->error_message;
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  // 04755 is expected to arrive as 0755 and 07750 as 0750. The renamed file takes its mode from
  // the call, not from "tool".
  for (auto [path, want] : {std::pair<const char*, mode_t>{"tool", 0755}, {"copy", 0750}}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::stat((root / path).c_str(), &st), 0);
    // Masks with 07777 rather than 0777, since the narrower mask would hide the very bits this
    // test looks for.
    EXPECT_EQ(st.st_mode & 07777, want);
    EXPECT_EQ(index->at(path).file_mode, want);
  }
}

TEST_F(TransferTest, PushDeleteOfAMissingFileStillRecordsTheTombstone) {
  auto result =
      client->PushDelete(folder, "never.txt", core::FromUnixSeconds(500), "h1", kCallTimeout);
  // The row is written although there was nothing to remove, with the hash taken from the call.
  // Such a row is what lets a later push of an older version be refused, as in the case
  // "deleted-later".
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success) << result->error_message;
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->at("never.txt").is_deleted);
  EXPECT_EQ(index->at("never.txt").version_hash, "h1");
}

TEST_F(TransferTest, PushDeleteRemovesOnlyWhatTheDeletingPeerCouldKnow) {
  // The dividing line for everything below: times of 1000 lie before the deletion, 2500 and 3000
  // after it.
  const int64_t deleted_at = 2000;
  // Writes a file holding its own name and gives the file and its row the same time, so that the
  // two agree until a test changes one of them. The time is set after the write, because writing
  // sets it to the current time.
  const auto indexFile = [&](const std::string& rel, int64_t mtime) {
    WriteFile(root / rel, rel);
    setMtime(root / rel, mtime);
    ASSERT_TRUE(node.db->UpdateFile(folder, rel, static_cast<int64_t>(rel.size()),
                                    core::FromUnixSeconds(mtime), "h", false, 0));
  };
  indexFile("d/known.txt", 1000);
  indexFile("d/sub/known.txt", 1000);
  indexFile("d/newer.txt", 3000);  // changed after the deletion
  indexFile("d/edited.txt", 1000);
  // The row still says 1000, so a check of the index alone would delete this file. Its time on
  // disk, 2500, has to be looked at too.
  setMtime(root / "d/edited.txt", 2500);     // changed on disk, not yet re-indexed
  WriteFile(root / "d/unindexed.txt", "x");  // never indexed
  setMtime(root / "d/unindexed.txt", 1000);
  // Directories have rows of their own, which makes it possible to see afterwards whether "d"
  // became a tombstone.
  ASSERT_TRUE(
      node.db->UpdateFile(folder, "d", 0, core::FromUnixSeconds(1000), "directory", true, 0));
  ASSERT_TRUE(
      node.db->UpdateFile(folder, "d/sub", 0, core::FromUnixSeconds(1000), "directory", true, 0));
  // The counterpart to "d": this directory holds nothing newer or unknown, so the deletion can
  // complete.
  indexFile("e/known.txt", 1000);
  ASSERT_TRUE(
      node.db->UpdateFile(folder, "e", 0, core::FromUnixSeconds(1000), "directory", true, 0));

  auto kept = client->PushDelete(folder, "d", core::FromUnixSeconds(deleted_at), "", kCallTimeout);
  ASSERT_TRUE(kept.has_value());
  // Keeping some of the files still counts as success.
  EXPECT_TRUE(kept->success);
  EXPECT_FALSE(fs::exists(root / "d/known.txt"));
  EXPECT_FALSE(fs::exists(root / "d/sub"));  // emptied, then removed
  // Three different reasons to stay: a row newer than 2000, a file newer than 2000 behind an older
  // row, and a file without a row although its time of 1000 is earlier than the deletion.
  EXPECT_TRUE(fs::exists(root / "d/newer.txt"));
  EXPECT_TRUE(fs::exists(root / "d/edited.txt"));
  EXPECT_TRUE(fs::exists(root / "d/unindexed.txt"));
  // The directory survived, so its row is back as it was rather than a tombstone.
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE(index->at("d").is_deleted);

  auto gone = client->PushDelete(folder, "e", core::FromUnixSeconds(deleted_at), "", kCallTimeout);
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->success);
  EXPECT_FALSE(fs::exists(root / "e"));
  index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  // With its last file gone the directory is removed, and its row stays as a tombstone.
  EXPECT_TRUE(index->at("e").is_deleted);
}

TEST_F(TransferTest, PushDeleteKeepsAFileChangedAfterTheDeletion) {
  WriteFile(root / "a.txt", "edited later");
  setMtime(root / "a.txt", 3000);
  ASSERT_TRUE(node.db->UpdateFile(folder, "a.txt", 12, core::FromUnixSeconds(3000), "h", false, 0));
  WriteFile(root / "b.txt", "stale");
  setMtime(root / "b.txt", 1000);
  ASSERT_TRUE(node.db->UpdateFile(folder, "b.txt", 5, core::FromUnixSeconds(1000), "h", false, 0));
  // The same deletion at 2000 meets a file from 3000 and one from 1000. Both calls report success,
  // so the outcome is visible only on disk and in the index.
  for (const char* path : {"a.txt", "b.txt"}) {
    auto result = client->PushDelete(folder, path, core::FromUnixSeconds(2000), "h", kCallTimeout);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->success);
  }
  EXPECT_EQ(ReadFile(root / "a.txt"), "edited later");
  EXPECT_FALSE(fs::exists(root / "b.txt"));
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE(index->at("a.txt").is_deleted);
  // The row keeps its own time of 3000, so the deletion's 2000 has left no trace in it.
  EXPECT_EQ(index->at("a.txt").modified, core::FromUnixSeconds(3000));
  EXPECT_TRUE(index->at("b.txt").is_deleted);
}

// A peer pushes from its view of this node's index, which can be older than the index is now:
// the file it pushes here can be one this node has since deleted or replaced, recorded or not
// yet. Such a push leaves this node's change alone.
TEST_F(TransferTest, PushNeverUndoesWhatHappenedHereSince) {
  const std::string pushed = pattern(2 * kChunk + 3, 'p');  // several pieces
  const std::string pushed_hash = util::Sha256Hex(pushed);
  // One starting state of disk and index, one push time, and the expected outcome. An empty error
  // together with written == false means the push is accepted but has nothing to do.
  struct Case {
    const char* name;
    const char* on_disk;   // nullptr: no file
    int64_t disk_time;     // the file's time; 0: the row's
    const char* row_hash;  // nullptr: no row; "pushed": the pushed content's hash
    bool row_deleted;
    int64_t row_time;
    int64_t push_time;
    const char* error;  // "": the push succeeds
    bool written;       // the pushed content is at the path afterwards
  };
  // On a tie the kind of local state decides: against a tombstone of second 1000 a push of 1000 is
  // written, against a file with other content it is refused. A row without its file counts as a
  // deletion, so even a push of 2000 over a row of 1000 is refused. If the row already has the
  // pushed hash and the file is missing, the push succeeds without bringing the file back.
  const Case cases[] = {
      // Indexed, then deleted; the watcher has not recorded the deletion yet.
      {"deleted-unrecorded-same", nullptr, 0, "pushed", false, 1000, 1000, "", false},
      {"deleted-unrecorded-other", nullptr, 0, "old", false, 1000, 2000, "local deletion is newer",
       false},
      // Indexed, then edited; not yet indexed again.
      {"edited-unrecorded", "local edit", 3000, "pushed", false, 1000, 2000,
       "local version is newer", false},
      {"unindexed-newer", "new here", 3000, nullptr, false, 0, 2000, "local version is newer",
       false},
      {"unindexed-older", "old here", 1000, nullptr, false, 0, 2000, "", true},
      {"deleted-later", nullptr, 0, "old", true, 2000, 1000, "local deletion is newer", false},
      {"deleted-same-second", nullptr, 0, "old", true, 1000, 1000, "", true},
      {"deleted-earlier", nullptr, 0, "old", true, 1000, 2000, "", true},
      {"replaced-later", "newer here", 0, "newer here", false, 2000, 1000, "local version is newer",
       false},
      {"older-here", "older here", 0, "older here", false, 1000, 2000, "", true},
      {"other-same-second", "other here", 0, "other here", false, 1000, 1000,
       "another version of the same second is here", false},
      {"same-here", "same", 0, "pushed", false, 1000, 2000, "", false},
      {"nothing-here", nullptr, 0, nullptr, false, 0, 1000, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string(c.name) + ".bin";
    if (c.on_disk != nullptr) {
      WriteFile(root / rel, c.on_disk);
      // Must follow the write, which would otherwise leave the current time on the file and make
      // it newer than any push in the table.
      setMtime(root / rel, c.disk_time != 0 ? c.disk_time : c.row_time);
    }
    if (c.row_hash != nullptr) {
      // Apart from the marker "pushed", row_hash is a text to be hashed. Where it equals on_disk,
      // the row describes the file exactly; "edited-unrecorded" pairs a local edit with the pushed
      // hash instead.
      const std::string hash =
          std::string(c.row_hash) == "pushed" ? pushed_hash : util::Sha256Hex(c.row_hash);
      const auto size = static_cast<int64_t>(c.on_disk != nullptr ? strlen(c.on_disk) : 1);
      if (c.row_deleted) {
        ASSERT_TRUE(node.db->MarkDeleted(folder, rel, core::FromUnixSeconds(c.row_time), hash));
      } else {
        ASSERT_TRUE(node.db->UpdateFile(folder, rel, size, core::FromUnixSeconds(c.row_time), hash,
                                        false, 0));
      }
    }
    // Taken after the setup and before the push, so the comparison at the end covers just what the
    // push did.
    auto before = node.db->GetIndex(folder);
    ASSERT_TRUE(before.has_value());

    // The content has two full pieces and 3 more bytes, so the refusal is also exercised with
    // further pieces following the first.
    auto result = push(rel, pushed, pushed_hash, kChunk, {}, true, 0, c.push_time);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->success, std::string(c.error).empty());
    EXPECT_EQ(result->error_message, c.error);
    // Checked for accepted and refused pushes alike, before the two outcomes part ways.
    EXPECT_FALSE(fs::exists(root / (rel + ".tmp-lorvane-push")));
    auto after = node.db->GetIndex(folder);
    ASSERT_TRUE(after.has_value());
    if (c.written) {
      EXPECT_EQ(ReadFile(root / rel), pushed);
      EXPECT_EQ(after->at(rel).version_hash, pushed_hash);
      EXPECT_FALSE(after->at(rel).is_deleted);
      continue;
    }
    if (c.on_disk != nullptr) {
      EXPECT_EQ(ReadFile(root / rel), c.on_disk);
    } else {
      EXPECT_FALSE(fs::exists(root / rel));
    }
    EXPECT_EQ(after->count(rel), before->count(rel));
    if (before->count(rel) != 0) {
      // Compares the full row, including its time. In "same-here" the row stays at 1000 although
      // the push said 2000.
      EXPECT_EQ(after->at(rel), before->at(rel));
    }
  }
}

TEST_F(TransferTest, PushRenameCopiesThroughATempFile) {
  WriteFile(root / "src.txt", "payload");
  // The call carries a time and a mode but no hash, so the hash in the row has to come from the
  // copied content. The directory "moved" does not exist beforehand.
  auto result = client->PushRename(folder, "src.txt", "moved/dst.txt",
                                   core::FromUnixSeconds(1700000000), 0600, kCallTimeout);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success) << result->error_message;
  EXPECT_EQ(ReadFile(root / "moved/dst.txt"), "payload");
  EXPECT_EQ(ReadFile(root / "src.txt"), "payload");  // a copy: the source stays
  EXPECT_FALSE(fs::exists(root / "moved/dst.txt.tmp-lorvane-push"));
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->at("moved/dst.txt"),
            (core::FileMetadata{"moved/dst.txt", core::FromUnixSeconds(1700000000), 7,
                                util::Sha256Hex("payload"), false, false, 0600}));
  // The source was never indexed, and the rename does not add a row for it.
  EXPECT_EQ(index->count("src.txt"), 0u);
}

TEST_F(TransferTest, PushRenameThatCannotCopyLeavesTheDestinationAlone) {
  WriteFile(root / "dst.txt", "keep me");
  fs::create_directories(root / "a-directory");
  // One source does not exist and the other exists but is no regular file. Both must fail before
  // the destination is replaced.
  for (const char* source : {"missing.txt", "a-directory"}) {
    SCOPED_TRACE(source);
    auto result =
        client->PushRename(folder, source, "dst.txt", core::FromUnixSeconds(1), 0, kCallTimeout);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->success);
    // rfind with position 0 tests for a prefix. The text after it depends on the cause and is left
    // open.
    EXPECT_EQ(result->error_message.rfind("failed to copy file: ", 0), 0u) << result->error_message;
    EXPECT_EQ(ReadFile(root / "dst.txt"), "keep me");
    EXPECT_FALSE(fs::exists(root / "dst.txt.tmp-lorvane-push"));
  }
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  // The destination was written straight to disk without a row, so a row here could only come from
  // the failed rename.
  EXPECT_EQ(index->count("dst.txt"), 0u);
}

TEST_F(TransferTest, PathsLeavingTheFolderAreRefusedByEveryCall) {
  const fs::path outside = node.dir / "outside";
  WriteFile(outside / "secret.txt", "secret");
  // The text of "escape/secret.txt" looks harmless; it leaves the folder only once the link is
  // followed. "escape/new.txt" does the same for a file that does not exist yet.
  fs::create_symlink(outside, root / "escape");  // a directory link pointing elsewhere
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");  // a file link
  WriteFile(root / "inside.txt", "inside");

  // Paths that leave the folder, and paths that are not clean: absolute, with "." or ".." or
  // empty parts, too long, or holding a reserved temporary name. A clean path is the only form
  // the index stores and announces.
  for (const std::string& bad : std::vector<std::string>{
           "../outside/secret.txt", "a/../../outside/secret.txt", "escape/secret.txt",
           "escape/new.txt", "leak.txt", "", ".", "/etc/passwd", "/probe-abs.txt", "ok/../x",
           "ok//x", "./x", "x/", "x/.", "a.tmp-lorvane-push", "a.tmp-lorvane", "d.tmp-lorvane/x",
           std::string(256, 'n'), std::string(2100, 'a') + "/" + std::string(2100, 'b')}) {
    SCOPED_TRACE(bad);
    auto list = client->GetBlockList(folder, bad, "", kCallTimeout);
    // The wording and the form differ by call: GetBlockList says "path traversal detected", reads
    // and pushes say "invalid path", and deletes and renames put that text in the result of a
    // successful call.
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(),
              "rpc error: code = PermissionDenied desc = path traversal detected");

    Status read;
    requestAll(bad, {-1}, nullptr, &read);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "rpc error: code = PermissionDenied desc = invalid path");

    auto pushed = push(bad, "evil", util::Sha256Hex("evil"));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().message(), "rpc error: code = PermissionDenied desc = invalid path");

    auto deleted =
        client->PushDelete(folder, bad, core::FromUnixSeconds(1 << 30), "", kCallTimeout);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_FALSE(deleted->success);
    EXPECT_EQ(deleted->error_message, "invalid path");

    // Uses the bad path once as source and once as target, each time with a valid partner, so
    // either end is checked by itself.
    for (auto [from, to] : {std::pair<std::string, std::string>{bad, "copy.txt"},
                            std::pair<std::string, std::string>{"inside.txt", bad}}) {
      auto renamed =
          client->PushRename(folder, from, to, core::FromUnixSeconds(1), 0, kCallTimeout);
      ASSERT_TRUE(renamed.has_value());
      EXPECT_FALSE(renamed->success);
      EXPECT_EQ(renamed->error_message, "invalid path");
    }
  }
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "secret");
  // One entry means that only secret.txt is there, so no push or rename created anything through
  // the directory link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root / "copy.txt"));
  auto index = node.db->GetIndex(folder);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->empty());
  // Counts the rows of the whole table, so a row stored under another folder would be noticed as
  // well.
  EXPECT_EQ(node.QueryInt("SELECT COUNT(*) FROM file_index"), 0);
  // The paths "" and "." name the folder itself, so a delete that accepted them could have removed
  // the root.
  EXPECT_TRUE(fs::exists(root));
}

// Does not use TransferTest, because the private directory has to be in the options before the
// node is constructed.
TEST(PrivateDirTest, NoCallReachesTheConfigurationDirectoryInsideAFolder) {
  // The folder is the home directory and the node keeps its state in .lorvane below it.
  ServerOptions options;
  // Has to match the place where AddFolder("home") puts the folder, as otherwise the directory
  // would not lie inside it.
  options.private_dir = "folder-home/.lorvane";
  TestNode node(options);
  const Identity peer = MakeIdentity();
  node.Pair(peer);
  const core::FolderID folder = node.AddFolder("home");
  node.Share(folder, peer.id);
  const fs::path root = node.FolderPath(folder);
  WriteFile(root / ".lorvane/key.pem", "private key");
  WriteFile(root / "notes.txt", "notes");
  auto client = node.Connect(peer);

  // Covers the directory itself, a file that exists in it and one that does not, so creating is
  // refused as well as reading and replacing.
  for (const std::string path : {".lorvane", ".lorvane/key.pem", ".lorvane/new.txt"}) {
    SCOPED_TRACE(path);
    auto list = client->GetBlockList(folder, path, "", kCallTimeout);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(),
              "rpc error: code = PermissionDenied desc = path traversal detected");
    // The receiver accepts whatever comes, so the error can only be the server's.
    Status read = client->RequestBlocks(
        folder, path, {-1}, [](BlockData&) { return OkStatus(); }, kCallTimeout);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "rpc error: code = PermissionDenied desc = invalid path");
    auto stream = client->PushBlocks(kCallTimeout);
    PushPiece p;
    p.folder_id = folder;
    p.relative_path = path;
    p.version_hash = util::Sha256Hex("evil");
    p.total_size = 4;
    p.data = "evil";
    p.is_final = true;
    (void)stream->Write(p);
    auto pushed = stream->Finish();
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().message(), "rpc error: code = PermissionDenied desc = invalid path");
    auto deleted =
        client->PushDelete(folder, path, core::FromUnixSeconds(1 << 30), "", kCallTimeout);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->error_message, "invalid path");
    for (auto [from, to] : {std::pair<std::string, std::string>{path, "copy.txt"},
                            std::pair<std::string, std::string>{"notes.txt", path}}) {
      auto renamed =
          client->PushRename(folder, from, to, core::FromUnixSeconds(1), 0, kCallTimeout);
      ASSERT_TRUE(renamed.has_value());
      EXPECT_EQ(renamed->error_message, "invalid path");
    }
  }
  // Shows on disk what the messages claim: the key is unchanged, and nothing was copied into the
  // directory or out of it.
  EXPECT_EQ(ReadFile(root / ".lorvane/key.pem"), "private key");
  EXPECT_FALSE(fs::exists(root / ".lorvane/new.txt"));
  EXPECT_FALSE(fs::exists(root / "copy.txt"));
  // The rest of the folder is served as before.
  auto list = client->GetBlockList(folder, "notes.txt", "", kCallTimeout);
  // Guards against a check so broad that it would shut off the entire folder once it contains the
  // private directory.
  EXPECT_TRUE(list.has_value());
}

TEST_F(TransferTest, MessagesUpToOneHundredMebibytesPassAndLargerOnesAreRefused) {
  // Talks to the server without PeerClient, whose own limit would stop the larger message before
  // it was sent.
  auto stub = node.RawStub(peer);
  // Sizes the data so that the encoded message is exactly `total` bytes.
  const auto pieceOfSize = [&](size_t total) {
    pb::PushBlockRequest req;
    req.set_folder_id(folder);
    req.set_relative_path("huge.bin");
    req.set_version_hash(std::string(64, '0'));
    req.set_is_final(true);
    std::string data(total, 'x');
    // The other fields and the length prefixes add to the size, so the first round overshoots and
    // the data shrinks by the excess. Changing the data can change the length of the encoded
    // numbers, hence the repetition until the size fits.
    for (int round = 0; round < 4; ++round) {
      req.set_data(data);
      req.set_total_size(static_cast<int64_t>(data.size()));
      const size_t size = req.ByteSizeLong();
      if (size == total) break;
      data.resize(data.size() + total - size);
    }
    EXPECT_EQ(req.ByteSizeLong(), total);
    return req;
  };
  // 100 * 1024 * 1024 is 104857600, and the second size is one byte more. The limit applies to the
  // encoded message, not to the data in it.
  for (const auto& [size, want] :
       {std::pair{size_t{104857600}, grpc::StatusCode::OK},
        std::pair{size_t{104857601}, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(size);
    grpc::ClientContext ctx;
    pb::PushBlockResponse resp;
    auto writer = stub->PushBlocks(&ctx, &resp);
    writer->Write(pieceOfSize(size));
    // Closes the sending side, without which the server would go on waiting for further pieces.
    // Whatever became of the write, Finish returns the final status.
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    EXPECT_EQ(status.error_code(), want) << status.error_message();
    if (status.ok()) {
      // The accepted message carries a hash that does not fit its data. Getting as far as this
      // error shows that the message passed the limit, and it keeps the large file from being
      // stored.
      EXPECT_EQ(resp.error_message().rfind("hash mismatch", 0), 0u);
    }
  }
  EXPECT_FALSE(fs::exists(root / "huge.bin"));
  EXPECT_FALSE(fs::exists(root / "huge.bin.tmp-lorvane-push"));

  // The client's own limit refuses to send more.
  auto stream = client->PushBlocks(kCallTimeout);
  // The data alone is already one byte over the limit, before the other fields are added.
  const std::string data(104857601, 'y');
  PushPiece big;
  big.folder_id = folder;
  big.relative_path = "huge.bin";
  big.data = data;
  stream->Write(big);
  // The refusal reaches the caller through Finish as an ordinary call error with the same code the
  // server uses.
  auto refused = stream->Finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("rpc error: code = ResourceExhausted", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace lorvane::p2p
