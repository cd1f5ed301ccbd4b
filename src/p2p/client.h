#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/support/channel_arguments.h>

#include "core/error.h"
#include "core/types.h"
#include "p2p/block_signature.h"
#include "p2p/tls.h"

namespace lorvane::p2p {

// A call timeout; kNoDeadline leaves the call without one.
using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kNoDeadline{0};

// A folder as a peer offers it, under the id by which this node is to address it.
struct OfferedFolder {
  core::FolderID folder_id;
  std::string label;
  int64_t file_count = 0;
  int64_t total_size = 0;
};

struct HandshakeReply {
  core::PeerID peer_id;
  std::string peer_name;
  bool success = false;
  std::vector<OfferedFolder> shared_folders;
};

// The in-band answer of PushBlocks, PushDelete and PushRename.
struct CallResult {
  bool success = false;
  std::string error_message;
};

// One piece of a pushed file; every piece repeats the file's metadata.
struct PushPiece {
  core::FolderID folder_id;
  std::string relative_path;
  std::string version_hash;
  int64_t total_size = 0;
  core::Time modified{};
  uint32_t file_mode = 0;
  bool is_directory = false;
  int64_t offset = 0;
  std::string_view data;
  bool is_final = false;
};

// One message of a RequestBlocks answer.
struct BlockData {
  int32_t index = 0;
  std::string data;
  bool success = false;
  std::string error_message;
};

// An open PushBlocks call: write the pieces, then Finish once for the peer's answer.
class PushStream {
 public:
  virtual ~PushStream() = default;
  // False when the call has broken; Finish then tells why.
  virtual bool Write(const PushPiece& piece) = 0;
  // Half-closes and reads the answer.
  virtual Result<CallResult> Finish() = 0;
};

// A client of one peer's service over one connection, speaking in plain records. Failed calls
// come back as errors reading "rpc error: code = <Name> desc = <text>". Thread-safe; calls may
// run in parallel.
class PeerClient {
 public:
  explicit PeerClient(std::shared_ptr<grpc::Channel> channel);
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // The connection, for its connectivity state. Dropping the last client closes it.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  Result<HandshakeReply> Handshake(const core::PeerID& self_id, const std::string& self_name,
                                   Timeout timeout = kNoDeadline);
  // Sends this node's whole index of a folder (under the peer's id for it) and returns the
  // peer's entries, merged by relative path.
  Result<std::vector<core::FileMetadata>> ExchangeIndex(const core::FolderID& folder_id,
                                                        const std::vector<core::FileMetadata>& files,
                                                        Timeout timeout = kNoDeadline);
  // The peer's block signatures of a file, in file order.
  Result<std::vector<BlockSignature>> GetBlockList(const core::FolderID& folder_id,
                                                   const std::string& relative_path,
                                                   const std::string& version_hash,
                                                   Timeout timeout = kNoDeadline);
  // Requests blocks (or the whole file with {-1}) and hands every message to `on_block` as it
  // arrives; an error from `on_block` cancels the call and is returned.
  Status RequestBlocks(const core::FolderID& folder_id, const std::string& relative_path,
                       const std::vector<int32_t>& block_indices,
                       const std::function<Status(BlockData&)>& on_block,
                       Timeout timeout = kNoDeadline);
  std::unique_ptr<PushStream> PushBlocks(Timeout timeout = kNoDeadline);
  Result<CallResult> PushDelete(const core::FolderID& folder_id, const std::string& relative_path,
                                core::Time deleted_at, const std::string& version_hash,
                                Timeout timeout = kNoDeadline);
  Result<CallResult> PushRename(const core::FolderID& folder_id, const std::string& source_path,
                                const std::string& destination_path, core::Time modified,
                                uint32_t file_mode, Timeout timeout = kNoDeadline);
  Result<std::vector<OfferedFolder>> GetSharedFolders(const core::PeerID& self_id,
                                                      Timeout timeout = kNoDeadline);
  // The peer's `success`.
  Result<bool> Unpair(const core::PeerID& self_id, Timeout timeout = kNoDeadline);
  Result<bool> NotifyPendingShare(const core::PeerID& self_id, const std::string& self_name,
                                  const OfferedFolder& folder, Timeout timeout = kNoDeadline);

 private:
  struct Stub;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

// Connection settings of a client; the defaults are those of a direct connection.
struct DialOptions {
  std::chrono::milliseconds keepalive_time{std::chrono::seconds(30)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(10)};
  int max_message_size = 104857600;
};

// The channel arguments every client connection uses: keep-alive with pings permitted without
// calls, the message limits as default call options, and a connection of its own (never shared
// with another channel to the same address). With `expected_peer_id` the TLS server name is that
// id, the name the peer's certificate carries, instead of the dialled address.
grpc::ChannelArguments ClientChannelArguments(const DialOptions& options = {},
                                              const core::PeerID& expected_peer_id = "");

// Dials `target` ("host:port") presenting this node's identity and accepting only the device
// `expected_peer_id` (VerifyCertificateCallback with `db`, which may be null and must otherwise
// outlive the client). Returns once transport and TLS handshake are complete, or fails when
// `timeout` passes first: "failed to connect to <target>: deadline exceeded" (a refused
// certificate also ends this way).
Result<std::unique_ptr<PeerClient>> Dial(const std::string& target, const TlsIdentity& identity,
                                         const core::PeerID& expected_peer_id, state::DB* db,
                                         Timeout timeout, const DialOptions& options = {});

}  // namespace lorvane::p2p
