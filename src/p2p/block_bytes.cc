#include "p2p/block_bytes.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::p2p {
namespace {

constexpr size_t kMaxVarint = 10;
constexpr uint8_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;

size_t putVarint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = static_cast<uint8_t>(v | 0x80);
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

// Walks the bytes of a message kept as slices.
class SliceReader {
 public:
  explicit SliceReader(const std::vector<grpc::Slice>& slices) : slices_(slices) { skipEmpty(); }

  bool done() const { return slice_ == slices_.size(); }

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
  std::array<uint8_t, 2 + 2 * kMaxVarint> head;
  size_t n = 0;
  if (index != 0) {
    head[n++] = 1 << 3 | kVarint;
    n += putVarint(static_cast<uint64_t>(static_cast<int64_t>(index)), head.data() + n);
  }
  if (size > 0) {
    head[n++] = 2 << 3 | kLengthDelimited;
    n += putVarint(size, head.data() + n);
  }
  static constexpr uint8_t kSuccess[] = {3 << 3 | kVarint, 1};
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head.data(), n);
  if (size > 0) slices.push_back(data.sub(0, size));
  slices.emplace_back(kSuccess, sizeof(kSuccess), grpc::Slice::STATIC_SLICE);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

bool DecodeBlockResponse(const grpc::ByteBuffer& bytes, sync::BlockData* out) {
  auto slices = std::make_shared<std::vector<grpc::Slice>>();
  if (!bytes.Dump(slices.get()).ok()) return false;
  SliceReader reader(*slices);
  sync::BlockData block;
  std::vector<std::string_view> data;
  while (!reader.done()) {
    uint64_t tag;
    if (!reader.readVarint(&tag)) return false;
    const uint64_t field = tag >> 3;
    const auto type = static_cast<uint8_t>(tag & 7);
    uint64_t value = 0;
    std::vector<std::string_view> pieces;
    switch (type) {
      case kVarint:
        if (!reader.readVarint(&value)) return false;
        break;
      case kFixed64:
      case kFixed32:
        if (!reader.take(type == kFixed64 ? 8 : 4, nullptr)) return false;
        break;
      case kLengthDelimited:
        if (!reader.readVarint(&value) || !reader.take(value, &pieces)) return false;
        break;
      default:
        return false;  // groups and invalid wire types
    }
    if (field == 0) return false;
    if (field == 1 && type == kVarint) block.index = static_cast<int32_t>(value);
    if (field == 2 && type == kLengthDelimited) data = std::move(pieces);
    if (field == 3 && type == kVarint) block.success = value != 0;
    if (field == 4 && type == kLengthDelimited) {
      block.error_message.clear();
      for (std::string_view piece : pieces) block.error_message.append(piece);
    }
  }
  block.data = sync::PeerBytes(std::move(data), std::move(slices));
  *out = std::move(block);
  return true;
}

}  // namespace lorvane::p2p
