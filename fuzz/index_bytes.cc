// IndexUpdateRequest bytes from a peer: the header scan, the full decode and the digest-keyed
// lazy read all run on every message received.

#include "p2p/index_bytes.h"

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "byte_buffer.h"

using namespace lorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The generated parser logs every string field that is not UTF-8; the answer is enough.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  grpc::ByteBuffer bytes = fuzz::SlicedBuffer(data, size);

  std::string header_folder;
  size_t header_count = 0;
  const bool scanned = p2p::ReadIndexHeader(bytes, &header_folder, &header_count);

  sync::Index decoded;
  std::string folder;
  const bool parsed = p2p::DecodeIndex(bytes, &decoded, &folder);
  // The scan without parsing and the parse must agree on what the message says.
  if (scanned && parsed && header_folder != folder) std::abort();
  if (parsed && decoded.size() > header_count && scanned) std::abort();

  sync::RemoteIndex remote = p2p::ReceivedIndex({bytes, bytes});
  auto entries = remote.entries();
  if (entries.has_value() != parsed) std::abort();
  if (parsed && (*entries)->size() != decoded.size()) std::abort();
  return 0;
}
