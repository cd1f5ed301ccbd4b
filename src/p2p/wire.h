#pragma once

// Conversions between the generated wire messages and the shared records. Only p2p sources
// include this header.

#include <grpcpp/support/status.h>

#include <string>

#include "core/error.h"
#include "core/types.h"
#include "lorvane.grpc.pb.h"
#include "lorvane.pb.h"

namespace lorvane::p2p {

namespace pb = ::p2p;

// The largest message either side sends or receives: 100 MiB.
inline constexpr int kMaxMessageSize = 104857600;
// Piece size of whole-file streams and pushes.
inline constexpr size_t kChunkSize = 128 * 1024;

// An absent Timestamp reads as the Unix epoch.
core::Time FromTimestamp(const google::protobuf::Timestamp& ts);
void ToTimestamp(core::Time t, google::protobuf::Timestamp* ts);

// Fields 8 and 9 of the wire message are neither read nor written.
core::FileMetadata FromWire(const pb::FileMetadata& m);
void ToWire(const core::FileMetadata& m, pb::FileMetadata* out);

// Calls made and served on message bytes instead of generated messages (see index_bytes.h,
// block_bytes.h), by their names in the service definition.
inline constexpr char kExchangeIndexMethod[] = "ExchangeIndex";
inline constexpr char kRequestBlocksMethod[] = "RequestBlocks";

// The place of `method` in the service definition, which is its handler's slot in the generated
// service. `method` must be one of the service's.
int MethodIndex(const char* method);
// The path a call to `method` goes to: "/p2p.Lorvane/<method>".
std::string MethodPath(const char* method);

// A failed call as an Error: "rpc error: code = <Name> desc = <message>", with an ErrorCode
// that matches the status.
Error StatusToError(const grpc::Status& status);

// The name of a status code as the error texts print it ("PermissionDenied").
const char* StatusCodeName(grpc::StatusCode code);

}  // namespace lorvane::p2p
