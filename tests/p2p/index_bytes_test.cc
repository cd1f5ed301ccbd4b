/*
 * Checks how file indexes are encoded and decoded, and how their header can be read alone.
 * EncodeIndex and DecodeIndex have to round-trip the entries, and DecodeIndex also gets paths it
 * must drop and times it must clamp. ReadIndexHeader takes the folder id and entry count from the
 * same bytes and has to agree with DecodeIndex on the id and on which messages are valid.
 * ReceivedIndex offers a size and digest for one or more encoded messages and reports unreadable
 * ones when the entries are asked for.
 */
#include "p2p/index_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "p2p/wire.h"

namespace lorvane::p2p {
namespace {

// The time is 100.25 s so that the whole-second mode makes a visible difference, and the hash is
// derived from the path so that mixed-up entries do not compare equal.
core::FileMetadata Entry(const std::string& path, int64_t size) {
  return {path,  core::FromUnixSeconds(100) + std::chrono::milliseconds(250),
          size,  "h" + path,
          false, false,
          0644};
}

grpc::ByteBuffer Bytes(const std::string& serialised) {
  grpc::Slice slice(serialised);
  return grpc::ByteBuffer(&slice, 1);
}

TEST(IndexBytesTest, EncodedIndexesDecodeToTheSameEntries) {
  const sync::Index files{{"a", Entry("a", 1)}, {"d/b", Entry("d/b", 2)}};
  for (bool whole_seconds : {false, true}) {
    SCOPED_TRACE(whole_seconds);
    const grpc::ByteBuffer bytes = EncodeIndex("folder-1", files, whole_seconds);
    sync::Index decoded;
    std::string id;
    ASSERT_TRUE(DecodeIndex(bytes, &decoded, &id));
    EXPECT_EQ(id, "folder-1");
    // With whole seconds 100.25 s comes back as 100 s; the other fields must come through
    // unchanged in both modes.
    sync::Index expected = files;
    if (whole_seconds) {
      for (auto& [path, meta] : expected) meta.modified = core::FromUnixSeconds(100);
    }
    EXPECT_EQ(decoded, expected);
    std::string read_id;
    size_t count = 0;
    ASSERT_TRUE(ReadIndexHeader(bytes, &read_id, &count));
    EXPECT_EQ(read_id, "folder-1");
    EXPECT_EQ(count, 2u);
  }
}

TEST(IndexBytesTest, EntriesWithPathsThatAreNotCleanAreDropped) {
  sync::Index files{{"kept", Entry("kept", 1)}, {"d/kept", Entry("d/kept", 2)}};
  // These cover an absolute path, dot and parent segments, doubled and trailing slashes, the empty
  // path, and the temporary-file marker both in a file name and in a directory above it.
  for (const char* bad : {"/etc/passwd", "ok/../x", "ok//x", "./x", "x/", "..", "",
                          "a.tmp-lorvane-push", "d.tmp-lorvane/x"}) {
    files.emplace(bad, Entry(bad, 3));
  }
  auto setuid = Entry("tool", 4);
  // The setuid bit does not cost the entry its place: it is kept, and 04755 is expected back as
  // 0755.
  setuid.file_mode = 04755;
  files.emplace("tool", setuid);
  sync::Index decoded;
  ASSERT_TRUE(DecodeIndex(EncodeIndex("f", files, false), &decoded));
  auto tool = Entry("tool", 4);
  tool.file_mode = 0755;
  EXPECT_EQ(
      decoded,
      (sync::Index{{"kept", Entry("kept", 1)}, {"d/kept", Entry("d/kept", 2)}, {"tool", tool}}));
}

// Times a peer may send that no clock time can hold are read as the nearest one that can, in
// order, instead of overflowing.
TEST(IndexBytesTest, TimesOutOfRangeAreClamped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds;
    int32_t nanos;
  };
  // This is 6,307,200,000 s, which fits even a signed 64-bit count of nanoseconds (about 9.22e9
  // s). The two entries built from it are therefore ordinary times, unlike kMin and kMax.
  constexpr int64_t kCenturies = 200LL * 365 * 86400;
  // The cases must stay in ascending order of time, because the results are checked with is_sorted
  // and by position.
  const Case cases[] = {
      {kMin, 0},  {-kCenturies, 5},   {0, -1}, {100, 2'000'000'000}, {kCenturies, 0},
      {kMax, -7}, {kMax, 999'999'999}};
  std::vector<core::Time> read;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    pb::IndexUpdateRequest msg;
    pb::FileMetadata* f = msg.add_files();
    f->set_relative_path("a");
    f->mutable_modified()->set_seconds(c.seconds);
    f->mutable_modified()->set_nanos(c.nanos);
    sync::Index decoded;
    ASSERT_TRUE(DecodeIndex(Bytes(msg.SerializeAsString()), &decoded));
    read.push_back(decoded.at("a").modified);
  }
  // is_sorted accepts equal neighbours, so the last two cases may be clamped to the same time. The
  // strict comparisons at the end show that the clamped ends lie beyond the two ordinary times.
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
  // Nanoseconds are clamped by themselves and do not carry into the seconds: -1 reads as 0, and
  // 2,000,000,000 as 999,999,999.
  EXPECT_EQ(read[2], core::FromUnixSeconds(0));
  EXPECT_EQ(read[3], core::FromUnixSeconds(100) + std::chrono::nanoseconds(999'999'999));
  EXPECT_GT(read[5], read[4]);
  EXPECT_LT(read[0], read[1]);
}

// The folder id is read the way a full parse reads it, whatever else the message holds and in
// whatever order its fields come.
TEST(IndexBytesTest, FolderIdIsReadWithoutTheEntries) {
  pb::IndexUpdateRequest with_entry;
  ToWire(Entry("x", 3), with_entry.add_files());
  const std::string entry_only = with_entry.SerializeAsString();
  pb::IndexUpdateRequest id_only;
  id_only.set_folder_id("first");
  pb::IndexUpdateRequest later_id;
  later_id.set_folder_id("second");
  // Joining two serialised protobuf messages gives one valid message in which a repeated field
  // collects the entries of both and a single field keeps its last value. Three bytes of the
  // message with the id are too few to hold the five letters of "first".
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
    std::string id;
  } cases[] = {
      {"entries before the id", entry_only + id_only.SerializeAsString(), true, "first"},
      {"the last id wins", id_only.SerializeAsString() + later_id.SerializeAsString(), true,
       "second"},
      {"no id", entry_only, true, ""},
      {"empty message", "", true, ""},
      {"truncated", id_only.SerializeAsString().substr(0, 3), false, ""},
      {"not a message", std::string("\xff\xff\xff\xff\xff\xff", 6), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset value shows that the id is overwritten: for a valid message without an id the
    // result must be empty and not "unset".
    std::string id = "unset";
    EXPECT_EQ(ReadIndexHeader(Bytes(c.bytes), &id), c.valid);
    sync::Index decoded;
    std::string parsed_id;
    EXPECT_EQ(DecodeIndex(Bytes(c.bytes), &decoded, &parsed_id), c.valid);
    if (c.valid) {
      EXPECT_EQ(id, c.id);
      EXPECT_EQ(parsed_id, c.id);
    }
  }
}

// Received indexes are told apart by a digest of their entries before they are read: the same
// entries give the same digest whatever folder id or split into messages carries them (an answer
// and a request built from one index must match), any changed entry another.
TEST(IndexBytesTest, ReceivedIndexesAreReadOnlyWhenAskedFor) {
  // An ordered index, so that splitting it keeps the order of its entries.
  const std::map<std::string, core::FileMetadata> ordered{{"a", Entry("a", 1)},
                                                          {"b", Entry("b", 2)}};
  const sync::Index files(ordered.begin(), ordered.end());
  const auto encode = [](const std::string& id, std::vector<core::FileMetadata> entries) {
    pb::IndexUpdateRequest msg;
    msg.set_folder_id(id);
    for (const auto& e : entries) ToWire(e, msg.add_files());
    return Bytes(msg.SerializeAsString());
  };
  auto once = ReceivedIndex({encode("f", {Entry("a", 1), Entry("b", 2)})});
  EXPECT_EQ(once.size(), 2u);
  auto other_id = ReceivedIndex({encode("their-id", {Entry("a", 1), Entry("b", 2)})});
  EXPECT_EQ(other_id.digest(), once.digest());
  // The same entries spread over two messages: the digest must follow the sequence of entries and
  // not the borders between messages.
  auto split = ReceivedIndex({encode("f", {Entry("a", 1)}), encode("f", {Entry("b", 2)})});
  EXPECT_EQ(split.digest(), once.digest());
  EXPECT_EQ(split.size(), 2u);
  EXPECT_NE(ReceivedIndex({encode("f", {Entry("a", 1), Entry("b", 3)})}).digest(), once.digest());
  EXPECT_NE(ReceivedIndex({encode("f", {Entry("a", 1)})}).digest(), once.digest());
  for (auto* index : {&once, &split}) {
    auto entries = index->entries();
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(**entries, files);
  }

  // Each 0xff byte says that another one follows, so the first tag never ends. Building the
  // ReceivedIndex still succeeds, and the error comes from entries().
  auto broken = ReceivedIndex({Bytes("\xff\xff\xff")});
  auto entries = broken.entries();
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error().message(), "rpc error: code = Internal desc = invalid index message");
}

}  // namespace
}  // namespace lorvane::p2p
