/*
 * Checks the hand-written encoder and decoder of block answers against the generated protobuf
 * classes. Answers from EncodeBlockResponse are read back by both parsers, while messages
 * serialised by protobuf or spelled out byte by byte go through Split first, because a field may
 * straddle the border between two slices. Malformed input has to be refused, and decoded data has
 * to stay readable after the message that carried it is gone.
 */
#include "p2p/block_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/wire.h"

namespace lorvane::p2p {
namespace {

// Dump hands out the slices without joining them, so they are appended in order to give the
// contiguous string that ParseFromString and the comparisons need.
std::string Flatten(const grpc::ByteBuffer& bytes) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bytes.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// `serialised` cut into slices at `cuts` (ascending offsets).
grpc::ByteBuffer Split(const std::string& serialised, const std::vector<size_t>& cuts) {
  std::vector<grpc::Slice> slices;
  size_t from = 0;
  for (size_t cut : cuts) {
    slices.emplace_back(serialised.data() + from, cut - from);
    from = cut;
  }
  // The rest after the last cut becomes a slice too, so n cuts give n + 1 slices. An empty list
  // gives the whole message in one slice, and a cut at 0 or at the end gives an empty one.
  slices.emplace_back(serialised.data() + from, serialised.size() - from);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// The period of 23 shares no factor with the power-of-two sizes used below, so data taken from a
// wrong offset shows: 65536 % 23 is 9, which makes that byte 'j' and not 'a'.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(BlockBytesTest, EncodedAnswersReadBackWithTheGeneratedParserAndOurs) {
  struct Case {
    int32_t index;
    size_t capacity, size;
  };
  // The capacity is the length of the buffer and the size is the part of it to send: {0, 131072,
  // 1000} must carry only the first 1000 bytes. For index 0 and size 0 the comparison with
  // SerializeAsString settles whether the field is written or left out.
  const Case cases[] = {
      {0, 131072, 131072}, {0, 131072, 1000}, {7, 65536, 65536},
      {2147483647, 10, 3}, {0, 1, 1},         {5, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.size));
    const std::string content = Pattern(c.capacity);
    const grpc::Slice slice(content);
    const grpc::ByteBuffer bytes = EncodeBlockResponse(c.index, slice, c.size);

    pb::BlockResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(Flatten(bytes)));
    EXPECT_EQ(parsed.index(), c.index);
    EXPECT_EQ(parsed.data(), content.substr(0, c.size));
    EXPECT_TRUE(parsed.success());
    EXPECT_EQ(Flatten(bytes), parsed.SerializeAsString());  // the same bytes, field for field

    sync::BlockData block;
    ASSERT_TRUE(DecodeBlockResponse(bytes, &block));
    EXPECT_EQ(block.index, c.index);
    std::string data;
    block.data.AppendTo(data);
    EXPECT_EQ(data, content.substr(0, c.size));
    EXPECT_TRUE(block.success);
  }
}

TEST(BlockBytesTest, AnyMessageOfThePeerReadsLikeTheGeneratedParserReadsIt) {
  pb::BlockResponse full;
  full.set_index(-3);  // ten bytes as a varint
  full.set_data(Pattern(300));
  full.set_success(true);
  full.set_error_message("disk on fire");
  // Field order reversed, an unknown field of every kind, the data field twice (the last counts).
  const std::string unusual =
      std::string("\x22\x02no", 4) +                            // error_message
      std::string("\x12\x03old", 5) +                           // data, replaced
      std::string("\x2d\x01\x02\x03\x04", 5) +                  // field 5, fixed32
      std::string("\x31\x01\x02\x03\x04\x05\x06\x07\x08", 9) +  // fixed64
      std::string("\x38\x96\x01", 3) +                          // field 7, varint
      std::string("\x42\x02xy", 4) +                            // field 8, bytes
      std::string("\x12\x03new\x18\x01\x08\x09", 9);            // data, success, index
  for (const std::string& serialised : {full.SerializeAsString(), unusual}) {
    pb::BlockResponse want;
    ASSERT_TRUE(want.ParseFromString(serialised));
    // Every way of cutting the message in two, and in pieces of one byte.
    std::vector<std::vector<size_t>> splits;
    // The cut runs from 0 to the full length inclusive, so the first and the last split contain an
    // empty slice, which the decoder has to step over.
    for (size_t cut = 0; cut <= serialised.size(); ++cut) splits.push_back({cut});
    std::vector<size_t> every;
    for (size_t cut = 1; cut < serialised.size(); ++cut) every.push_back(cut);
    splits.push_back(every);
    for (const auto& cuts : splits) {
      SCOPED_TRACE(cuts.size() == 1 ? std::to_string(cuts[0]) : "bytes");
      sync::BlockData block;
      ASSERT_TRUE(DecodeBlockResponse(Split(serialised, cuts), &block));
      std::string data;
      block.data.AppendTo(data);
      EXPECT_EQ(block.index, want.index());
      EXPECT_EQ(data, want.data());
      EXPECT_EQ(block.success, want.success());
      EXPECT_EQ(block.error_message, want.error_message());
    }
  }
}

TEST(BlockBytesTest, MalformedMessagesAreRefused) {
  // A tag is the field number times 8 plus the wire type: 0x12 is field 2 of type 2, 0x0b is field
  // 1 of type 3 (a group) and 0x02 is field 0.
  const std::string cases[] = {
      std::string("\x08", 1),                                               // tag without its value
      std::string("\x08\x80", 2),                                           // varint cut short
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // varint too long
      std::string("\x12\x05"
                  "abc",
                  5),                  // data longer than the message
      std::string("\x2d\x01\x02", 3),  // fixed32 cut short
      std::string("\x0b\x0c", 2),      // a group
      std::string("\x0e", 1),          // wire type 6
      std::string("\x02\x00", 2),      // field 0
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    sync::BlockData block;
    EXPECT_FALSE(DecodeBlockResponse(Split(bytes, {}), &block));
  }
}

TEST(BlockBytesTest, DecodedDataOutlivesTheMessage) {
  const std::string content = Pattern(70000);
  sync::BlockData block;
  {
    pb::BlockResponse message;
    message.set_data(content);
    const std::string serialised = message.SerializeAsString();
    // The cuts give slices of 100, 16384 and 33516 bytes and the rest, and the data of 70000 bytes
    // reaches into each of the four.
    ASSERT_TRUE(DecodeBlockResponse(Split(serialised, {100, 16484, 50000}), &block));
  }
  sync::PeerBytes kept = block.data;  // a copy shares the buffers
  // The message and its serialised form are already destroyed, and this drops the first holder, so
  // from here only the copy keeps the bytes alive.
  block = sync::BlockData();
  std::string data;
  kept.AppendTo(data);
  EXPECT_EQ(data, content);
  EXPECT_EQ(kept.size(), content.size());
  // One piece for each slice the data touches: the decoder keeps the slices apart instead of
  // joining them.
  EXPECT_EQ(kept.pieces().size(), 4u);
}

}  // namespace
}  // namespace lorvane::p2p
