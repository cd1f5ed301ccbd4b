#pragma once

// Whole indexes as the bytes of IndexUpdateRequest messages. Two connected nodes swap whole
// indexes every few seconds and nearly always send what they sent before: kept as bytes, an
// unchanged index is built and serialised once, and one received again is recognised by its
// digest instead of being parsed. Internal to p2p.

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <vector>

#include "sync/plan.h"

namespace lorvane::p2p {

// The message carrying `files` under `folder_id`. With `whole_seconds` the times go without
// their fractions.
grpc::ByteBuffer EncodeIndex(const std::string& folder_id, const sync::Index& files,
                             bool whole_seconds);

// Merges the entries of a message into `out` (a later entry for a path replaces an earlier one)
// and sets `*folder_id` when given. False when the bytes are not such a message.
bool DecodeIndex(const grpc::ByteBuffer& bytes, sync::Index* out, std::string* folder_id = nullptr);

// The entries of messages received in order, read when first asked for; the digest is taken
// from their bytes.
sync::RemoteIndex ReceivedIndex(std::vector<grpc::ByteBuffer> messages);

// The folder_id of a message and, when asked, the number of its entries, read without parsing
// them. False when the bytes are not such a message.
bool ReadIndexHeader(const grpc::ByteBuffer& bytes, std::string* folder_id,
                     size_t* file_count = nullptr);

}  // namespace lorvane::p2p
