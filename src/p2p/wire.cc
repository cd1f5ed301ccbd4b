/*
 * Translates between the peer protocol's protobuf and gRPC types and the program's own. Times and
 * file metadata convert in both directions, and the metadata functions pass their times through
 * the timestamp pair. Method indexes and paths are looked up in the service's descriptor at run
 * time, and a failed call's status becomes an Error whose text keeps the status name. The
 * functions share no mutable state and can be called in any order.
 */
#include "p2p/wire.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cassert>
#include <chrono>

#include "util/file_io.h"

namespace lorvane::p2p {
namespace {

// The service is found through the .proto file that declares HandshakeRequest, so the two must
// stay in one file. `name` must be spelled exactly as declared there; the assert checks this only
// in builds without NDEBUG.
const google::protobuf::MethodDescriptor& serviceMethod(const char* name) {
  const google::protobuf::ServiceDescriptor* service =
      pb::HandshakeRequest::descriptor()->file()->FindServiceByName("Lorvane");
  const google::protobuf::MethodDescriptor* method =
      service ? service->FindMethodByName(name) : nullptr;
  assert(method && "a method of the service");
  return *method;
}

}  // namespace

// The index is the method's zero-based position in the service declaration, so reordering the
// .proto changes it.
int MethodIndex(const char* method) { return serviceMethod(method).index(); }

// full_name() includes the protobuf package: a method M of a service in package a.b gives
// "/a.b.Lorvane/M", the path form gRPC uses.
std::string MethodPath(const char* method) {
  const google::protobuf::MethodDescriptor& m = serviceMethod(method);
  return "/" + m.service()->full_name() + "/" + m.name();
}

core::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  // A peer's time beyond what a clock time can hold (a few centuries either side of 1970) is
  // taken as the nearest one it can: converting it as it stands would overflow.
  using std::chrono::seconds;
  // One second is held back for the nanoseconds added below. With a 64-bit nanosecond clock the
  // maximum is 9223372036.85 s, so the limit is 9223372035 and adding 0.999999999 still fits.
  constexpr int64_t kLimit = std::chrono::floor<seconds>(core::Time::duration::max()).count() - 1;
  const int64_t secs = std::clamp<int64_t>(ts.seconds(), -kLimit, kLimit);
  const int32_t nanos = std::clamp<int32_t>(ts.nanos(), 0, 999'999'999);
  return core::Time(std::chrono::duration_cast<core::Time::duration>(
      seconds(secs) + std::chrono::nanoseconds(nanos)));
}

void ToTimestamp(core::Time t, google::protobuf::Timestamp* ts) {
  const auto since = t.time_since_epoch();
  // Rounding down, not toward zero, keeps nanos non-negative before 1970: -1.5 s becomes -2 s and
  // 500000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  ts->set_seconds(secs.count());
  ts->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
}

core::FileMetadata FromWire(const pb::FileMetadata& m) {
  core::FileMetadata out;
  out.relative_path = m.relative_path();
  out.modified = FromTimestamp(m.modified());
  out.size = m.size();
  out.version_hash = m.version_hash();
  out.is_deleted = m.is_deleted();
  out.is_directory = m.is_directory();
  // Bits outside the permission mask are dropped from a peer's mode; ToWire sends the mode as
  // stored.
  out.file_mode = m.file_mode() & util::kPermissionBits;
  return out;
}

void ToWire(const core::FileMetadata& m, pb::FileMetadata* out) {
  out->set_relative_path(m.relative_path);
  ToTimestamp(m.modified, out->mutable_modified());
  out->set_size(m.size);
  out->set_version_hash(m.version_hash);
  out->set_is_deleted(m.is_deleted);
  out->set_is_directory(m.is_directory);
  out->set_file_mode(m.file_mode);
}

const char* StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// Codes without a case, such as ABORTED, become kUnknown and stay distinguishable only by the name
// in the text. OK would also yield an error, so callers test for success first. NOT_FOUND with
// "file not found" gives kNotFound and "rpc error: code = NotFound desc = file not found".
Error StatusToError(const grpc::Status& status) {
  ErrorCode code = ErrorCode::kUnknown;
  switch (status.error_code()) {
    case grpc::StatusCode::UNAUTHENTICATED:
      code = ErrorCode::kUnauthenticated;
      break;
    case grpc::StatusCode::PERMISSION_DENIED:
      code = ErrorCode::kPermissionDenied;
      break;
    case grpc::StatusCode::NOT_FOUND:
      code = ErrorCode::kNotFound;
      break;
    case grpc::StatusCode::INVALID_ARGUMENT:
      code = ErrorCode::kInvalidArgument;
      break;
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      code = ErrorCode::kUnavailable;
      break;
    case grpc::StatusCode::CANCELLED:
      code = ErrorCode::kCancelled;
      break;
    case grpc::StatusCode::INTERNAL:
      code = ErrorCode::kIo;
      break;
    default:
      break;
  }
  return Error(code, fmt::format("rpc error: code = {} desc = {}",
                                 StatusCodeName(status.error_code()), status.error_message()));
}

}  // namespace lorvane::p2p
