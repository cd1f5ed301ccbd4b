/*
 * Writes and reads BlockResponse messages by hand in the protobuf wire format, so that file
 * content is passed on by reference. Encoding puts small head and tail slices around the caller's
 * data slice. Decoding walks the received slices with SliceReader, collects views of the data
 * field, and hands these to the result together with the slices that own the bytes.
 */
#include "p2p/block_bytes.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/wire.h"

namespace lorvane::p2p {
namespace {

using google::protobuf::internal::WireFormatLite;

// A 64-bit value at 7 bits per byte needs at most 10 bytes; a negative int32 is sign-extended and
// takes all 10.
constexpr size_t kMaxVarint = 10;

// Walks the bytes of a message kept as slices. The data field comes out as views into those
// slices, valid while they are held; protobuf's own reader gives views of its current buffer
// only until it moves on.
class SliceReader {
 public:
  explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) { skipEmpty(); }

  bool done() const { return slice_ == slices_.size(); }

  // Low groups come first: bytes 0xAC 0x02 give 44 + (2 << 7) = 300. The bytes may lie in
  // different slices. False when the input ends early or the tenth byte still announces another.
  bool readVarint(uint64_t* v) {
    *v = 0;
    for (size_t i = 0; i < kMaxVarint; ++i) {
      if (done()) return false;
      const uint8_t byte = slices_[slice_].begin()[pos_];
      advance(1);
      *v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // The next `n` bytes as views into the slices; false when fewer are left.
  bool take(uint64_t n, std::vector<std::string_view>* pieces) {
    // Nothing is allocated for the announced length, so an oversized one simply runs out of
    // slices. A length of 0 succeeds even at the end of the message.
    while (n > 0) {
      if (done()) return false;
      const grpc::Slice& slice = slices_[slice_];
      const size_t here = std::min<uint64_t>(n, slice.size() - pos_);
      if (pieces != nullptr) {
        pieces->emplace_back(reinterpret_cast<const char*>(slice.begin()) + pos_, here);
      }
      advance(here);
      n -= here;
    }
    return true;
  }

 private:
  // `n` must not pass the end of the current slice. Afterwards the position is on a readable byte
  // or the reader is done, which lets readVarint index without a further check.
  void advance(size_t n) {
    pos_ += n;
    if (pos_ == slices_[slice_].size()) {
      ++slice_;
      pos_ = 0;
      skipEmpty();
    }
  }
  void skipEmpty() {
    while (slice_ < slices_.size() && slices_[slice_].size() == 0) ++slice_;
  }

  const std::vector<grpc::Slice>& slices_;
  size_t slice_ = 0;
  size_t pos_ = 0;
};

}  // namespace

grpc::ByteBuffer EncodeBlockResponse(int32_t index, const grpc::Slice& data, size_t size) {
  // Room for two one-byte tags and two varints of full length.
  std::array<uint8_t, 2 + 2 * kMaxVarint> head;
  uint8_t* end = head.data();
  if (index != 0) {
    end = WireFormatLite::WriteInt32ToArray(pb::BlockResponse::kIndexFieldNumber, index, end);
  }
  if (size > 0) {
    end = WireFormatLite::WriteTagToArray(pb::BlockResponse::kDataFieldNumber,
                                          WireFormatLite::WIRETYPE_LENGTH_DELIMITED, end);
    end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, end);
  }
  std::array<uint8_t, 2> tail;
  WireFormatLite::WriteBoolToArray(pb::BlockResponse::kSuccessFieldNumber, true, tail.data());
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head.data(), static_cast<size_t>(end - head.data()));
  // sub() shares the caller's buffer by reference count; `size` must not exceed the slice's
  // length.
  if (size > 0) slices.push_back(data.sub(0, size));
  slices.emplace_back(tail.data(), tail.size());
  return grpc::ByteBuffer(slices.data(), slices.size());
}

bool DecodeBlockResponse(const grpc::ByteBuffer& bytes, sync::BlockData* out) {
  // gRPC stores short slices inside the slice object itself, so views can point into the vector's
  // elements. Keeping the vector on the heap behind a shared_ptr leaves those addresses unchanged
  // when ownership moves.
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  if (!bytes.Dump(slices.get()).ok()) return false;
  SliceReader reader(*slices);
  sync::BlockData block;
  std::vector<std::string_view> data;
  while (!reader.done()) {
    uint64_t tag;
    if (!reader.readVarint(&tag) || tag > UINT32_MAX) return false;
    const int field = WireFormatLite::GetTagFieldNumber(static_cast<uint32_t>(tag));
    const WireFormatLite::WireType type =
        WireFormatLite::GetTagWireType(static_cast<uint32_t>(tag));
    uint64_t value = 0;
    std::vector<std::string_view> pieces;
    // The value is consumed by wire type before the field number is looked at, which is how
    // unknown fields are stepped over.
    switch (type) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!reader.readVarint(&value)) return false;
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (!reader.take(8, nullptr)) return false;
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (!reader.take(4, nullptr)) return false;
        break;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
        if (!reader.readVarint(&value) || !reader.take(value, &pieces)) return false;
        break;
      default:
        return false;  // groups and invalid wire types
    }
    if (field == 0) return false;
    const bool varint = type == WireFormatLite::WIRETYPE_VARINT;
    const bool delimited = type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (field == pb::BlockResponse::kIndexFieldNumber && varint) {
      // The cast drops the sign extension: the ten-byte varint for -1 becomes -1 again.
      block.index = static_cast<int32_t>(value);
    } else if (field == pb::BlockResponse::kDataFieldNumber && delimited) {
      data = std::move(pieces);
    } else if (field == pb::BlockResponse::kSuccessFieldNumber && varint) {
      block.success = value != 0;
    } else if (field == pb::BlockResponse::kErrorMessageFieldNumber && delimited) {
      block.error_message.clear();
      for (std::string_view piece : pieces) block.error_message.append(piece);
    }
  }
  // `out` is assigned only here, so a message that fails to parse leaves it untouched.
  block.data = sync::PeerBytes(std::move(data), std::move(slices));
  *out = std::move(block);
  return true;
}

}  // namespace lorvane::p2p
