// BlockResponse bytes from a peer, read in place. The generated parser is the reference: where
// both accept a message they must read the same fields.

#include "p2p/block_bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "byte_buffer.h"
#include "lorvane.pb.h"
#include "p2p/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  grpc::ByteBuffer bytes = lorvane::fuzz::SlicedBuffer(data, size);
  lorvane::sync::BlockData block;
  if (!lorvane::p2p::DecodeBlockResponse(bytes, &block)) return 0;

  std::string content;
  block.data.AppendTo(content);
  if (content.size() != block.data.size()) std::abort();

  lorvane::p2p::pb::BlockResponse reference;
  if (!reference.ParseFromArray(data, static_cast<int>(size))) return 0;
  if (reference.index() != block.index || reference.data() != content ||
      reference.success() != block.success || reference.error_message() != block.error_message) {
    std::abort();
  }
  return 0;
}
