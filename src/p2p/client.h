#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/signature.h"
#include "core/error.h"
#include "core/types.h"
#include "p2p/tls.h"
#include "sync/peer_client.h"

namespace lorvane::p2p {

// The records of the transfer calls are the sync engine's, so that PeerClient serves it as its
// IPeerClient.
using sync::BlockData;
using sync::CallResult;
using sync::kNoDeadline;
using sync::PushPiece;
using sync::PushStream;
using sync::Timeout;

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

// A client of one peer's service over one connection, speaking in plain records; the sync
// engine sees it as its IPeerClient. Failed calls come back as errors reading "rpc error: code =
// <Name> desc = <text>". Thread-safe; calls may run in parallel.
class PeerClient final : public sync::IPeerClient {
 public:
  explicit PeerClient(std::shared_ptr<grpc::Channel> channel);
  ~PeerClient() override;
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // Cuts off every call under way and makes later calls fail at once ("rpc error: code =
  // Canceled …"): a transfer stops where it is, leaving only its temporary file. For a
  // connection that is being closed; it cannot be undone.
  void Cancel();

  // The contexts of the calls under way (in client.cc).
  class Calls;

  // The connection, for its connectivity state. Dropping the last client closes it.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  Result<HandshakeReply> Handshake(const core::PeerID& self_id, const std::string& self_name,
                                   Timeout timeout = kNoDeadline);
  // The index sent is serialised once per snapshot and folder; the answer is read only when
  // its entries are asked for.
  Result<sync::RemoteIndex> ExchangeIndex(const core::FolderID& folder_id,
                                          const sync::SharedIndex& files, Timeout timeout) override;
  // The transfer calls, as the sync engine's IPeerClient describes them.
  Result<std::vector<blocks::BlockSignature>> GetBlockList(const core::FolderID& folder_id,
                                                           const std::string& relative_path,
                                                           const std::string& version_hash,
                                                           Timeout timeout) override;
  Status RequestBlocks(const core::FolderID& folder_id, const std::string& relative_path,
                       const std::vector<int32_t>& block_indices,
                       const std::function<Status(BlockData&)>& on_block, Timeout timeout) override;
  std::unique_ptr<PushStream> PushBlocks(Timeout timeout) override;
  Result<CallResult> PushDelete(const core::FolderID& folder_id, const std::string& relative_path,
                                core::Time deleted_at, const std::string& version_hash,
                                Timeout timeout) override;
  Result<CallResult> PushRename(const core::FolderID& folder_id, const std::string& source_path,
                                const std::string& destination_path, core::Time modified,
                                uint32_t file_mode, Timeout timeout) override;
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
  std::shared_ptr<Calls> calls_;  // shared with push streams, which may outlive a call
};

// Connection settings of a client; the defaults are those of a direct connection.
struct DialOptions {
  std::chrono::milliseconds keepalive_time{std::chrono::seconds(30)};
  std::chrono::milliseconds keepalive_timeout{std::chrono::seconds(10)};
  int max_message_size = 104857600;
  // Bytes the peer may send on one call before this side has taken them: a fixed window that lets
  // a whole file stream at the speed of the disk. 0 leaves the window to the library, which grows
  // it from a small start by probing the link; a relayed connection wants that, since a full
  // window queued in a slow relay would hold keep-alive pings back.
  int receive_window = 8 * 1024 * 1024;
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
