#include "p2p/index_bytes.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/slice.h>

#include <cstring>
#include <string>

#include "p2p/wire.h"
#include "util/files.h"
#include "util/sha256.h"

namespace lorvane::p2p {
using util::IsCleanRelativePath;
namespace {
using google::protobuf::internal::WireFormatLite;

// Walks the top-level fields of a message: its folder id (the last one wins, as when the whole
// message is parsed), its number of entries and, with `entries`, their bytes fed to that digest.
bool scanIndex(const grpc::ByteBuffer& bytes, std::string* folder_id, size_t* file_count,
               util::Sha256* entries) {
  grpc::ByteBuffer copy(bytes);  // shares the slices; the reader wants a mutable buffer
  grpc::ProtoBufferReader reader(&copy);
  google::protobuf::io::CodedInputStream in(&reader);
  in.SetTotalBytesLimit(kMaxMessageSize);
  folder_id->clear();
  *file_count = 0;
  std::string entry;
  while (const uint32_t tag = in.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const bool delimited =
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    uint32_t size = 0;
    if (field == pb::IndexUpdateRequest::kFolderIdFieldNumber && delimited) {
      if (!in.ReadVarint32(&size) || !in.ReadString(folder_id, static_cast<int>(size))) {
        return false;
      }
    } else if (field == pb::IndexUpdateRequest::kFilesFieldNumber && delimited) {
      ++*file_count;
      if (!in.ReadVarint32(&size)) return false;
      if (entries == nullptr) {
        if (!in.Skip(static_cast<int>(size))) return false;
        continue;
      }
      if (!in.ReadString(&entry, static_cast<int>(size))) return false;
      entries->Update(&size, sizeof size);  // where one entry ends and the next begins
      entries->Update(entry);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return false;
    }
  }
  return in.ConsumedEntireMessage();
}

}  // namespace

grpc::ByteBuffer EncodeIndex(const std::string& folder_id, const sync::Index& files,
                             bool whole_seconds) {
  // Whole indexes are thousands of small messages: they live in an arena, freed in one go.
  google::protobuf::Arena arena;
  auto* msg = google::protobuf::Arena::CreateMessage<pb::IndexUpdateRequest>(&arena);
  msg->set_folder_id(folder_id);
  msg->mutable_files()->Reserve(static_cast<int>(files.size()));
  for (const auto& [path, entry] : files) {
    pb::FileMetadata* wire = msg->add_files();
    ToWire(entry, wire);
    if (whole_seconds) wire->mutable_modified()->set_nanos(0);
  }
  grpc::ByteBuffer bytes;
  bool own = false;
  (void)grpc::SerializationTraits<pb::IndexUpdateRequest>::Serialize(*msg, &bytes, &own);
  return bytes;
}

sync::RemoteIndex ReceivedIndex(std::vector<grpc::ByteBuffer> messages) {
  // The digest covers the entries alone, in the order sent: an answer and a request built from
  // the same index under different folder ids, or in different messages, are the same index.
  util::Sha256 hasher;
  size_t count = 0;
  for (const grpc::ByteBuffer& bytes : messages) {
    std::string folder_id;
    size_t files = 0;
    if (scanIndex(bytes, &folder_id, &files, &hasher)) count += files;
  }
  const auto sha = hasher.Final();
  uint64_t digest = 0;
  std::memcpy(&digest, sha.data(), sizeof digest);
  return sync::RemoteIndex(
      digest, count, [messages = std::move(messages)]() -> Result<sync::Index> {
        sync::Index merged;
        for (const grpc::ByteBuffer& bytes : messages) {
          if (!DecodeIndex(bytes, &merged)) {
            return StatusToError(grpc::Status(grpc::StatusCode::INTERNAL, "invalid index message"));
          }
        }
        return merged;
      });
}

bool DecodeIndex(const grpc::ByteBuffer& bytes, sync::Index* out, std::string* folder_id) {
  grpc::ByteBuffer copy(bytes);  // shares the slices; the reader wants a mutable buffer
  grpc::ProtoBufferReader reader(&copy);
  google::protobuf::Arena arena;
  auto* msg = google::protobuf::Arena::CreateMessage<pb::IndexUpdateRequest>(&arena);
  if (!msg->ParseFromZeroCopyStream(&reader)) return false;
  if (folder_id != nullptr) *folder_id = msg->folder_id();
  out->reserve(out->size() + static_cast<size_t>(msg->files_size()));
  for (const auto& f : msg->files()) {
    // An entry whose path is not clean is never stored or acted on: it could name a place
    // outside the folder, a reserved temporary name, or the same file under a second spelling.
    if (!IsCleanRelativePath(f.relative_path())) continue;
    core::FileMetadata meta = FromWire(f);
    std::string key = meta.relative_path;
    out->insert_or_assign(std::move(key), std::move(meta));
  }
  return true;
}

bool ReadIndexHeader(const grpc::ByteBuffer& bytes, std::string* folder_id, size_t* file_count) {
  size_t count = 0;
  if (!scanIndex(bytes, folder_id, &count, nullptr)) return false;
  if (file_count != nullptr) *file_count = count;
  return true;
}

}  // namespace lorvane::p2p
