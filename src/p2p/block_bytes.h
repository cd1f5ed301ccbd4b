#pragma once

// BlockResponse messages as bytes. A file's content crosses as these messages; writing them
// from the buffer a piece was read into, and reading their data where it landed, keeps the
// content from being copied to be serialised or parsed. The bytes are those the generated code
// writes and reads. Internal to p2p.

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>

#include "sync/peer_client.h"

namespace lorvane::p2p {

// A successful answer carrying `data` (a slice of which only the first `size` bytes count) for
// block `index`: fields index (when not 0), data (when not empty), success.
grpc::ByteBuffer EncodeBlockResponse(int32_t index, const grpc::Slice& data, size_t size);

// Reads a message into `out`; its data stays in the message's buffers, which `out` keeps. Fields
// may come in any order; a repeated one counts last; unknown ones are skipped. False when the
// bytes are not such a message.
bool DecodeBlockResponse(const grpc::ByteBuffer& bytes, sync::BlockData* out);

}  // namespace lorvane::p2p
