#pragma once

// The generated service implemented over the server's record. Internal to p2p.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "indexing/ignore.h"
#include "p2p/auth.h"
#include "p2p/index_bytes.h"
#include "p2p/server.h"
#include "p2p/wire.h"
#include "util/echo.h"

namespace lorvane::p2p {

using util::Echoed;

// A local folder that a peer's folder id resolved to.
struct ResolvedFolder {
  core::FolderID local_id;
  std::string local_path;
  // Where the node's configuration directory lies inside the folder, if it does.
  std::optional<std::string> private_rel;
  // Whether a peer may name `relative_path`: not at or below the configuration directory.
  bool Open(std::string_view relative_path) const {
    return !private_rel || !indexing::IsPrivatePath(relative_path, *private_rel);
  }
};

class PeerService final : public pb::Lorvane::Service {
 public:
  explicit PeerService(Server& server);

  grpc::Status Handshake(grpc::ServerContext* ctx, const pb::HandshakeRequest* req,
                         pb::HandshakeResponse* resp) override;
  // Served on message bytes in place of the generated ExchangeIndex (see index_bytes.h).
  grpc::Status exchangeIndex(grpc::ServerContext* ctx,
                             grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream);
  grpc::Status GetBlockList(grpc::ServerContext* ctx, const pb::BlockListRequest* req,
                            pb::BlockListResponse* resp) override;
  // Served with answers written as message bytes, in place of the generated RequestBlocks.
  grpc::Status requestBlocks(grpc::ServerContext* ctx,
                             grpc::ServerSplitStreamer<pb::BlockRequest, grpc::ByteBuffer>* writer);
  grpc::Status PushBlocks(grpc::ServerContext* ctx,
                          grpc::ServerReader<pb::PushBlockRequest>* reader,
                          pb::PushBlockResponse* resp) override;
  grpc::Status PushDelete(grpc::ServerContext* ctx, const pb::PushDeleteRequest* req,
                          pb::PushDeleteResponse* resp) override;
  grpc::Status PushRename(grpc::ServerContext* ctx, const pb::PushRenameRequest* req,
                          pb::PushRenameResponse* resp) override;
  grpc::Status GetSharedFolders(grpc::ServerContext* ctx, const pb::GetSharedFoldersRequest* req,
                                pb::GetSharedFoldersResponse* resp) override;
  grpc::Status Unpair(grpc::ServerContext* ctx, const pb::UnpairRequest* req,
                      pb::UnpairResponse* resp) override;
  grpc::Status NotifyPendingShare(grpc::ServerContext* ctx,
                                  const pb::NotifyPendingShareRequest* req,
                                  pb::NotifyPendingShareResponse* resp) override;

  // The local folder a peer names by `requested_id` (a local folder id, or the peer's own id of
  // a linked folder), if the peer may use it. Statuses: NOT_FOUND "folder %s not found on
  // remote", PERMISSION_DENIED "remote access denied for peer %s to folder %s".
  grpc::Status resolveLocalFolder(const std::string& requested_id, const core::PeerID& peer,
                                  ResolvedFolder* out);

 private:
  // Reports the peer's activity at most once per interval during long transfers.
  class ActivityTicker {
   public:
    ActivityTicker(PeerService& svc, core::PeerID peer) : svc_(svc), peer_(std::move(peer)) {}
    void Report();  // now, unconditionally
    void Tick();    // if the interval has passed since the last report
   private:
    PeerService& svc_;
    core::PeerID peer_;
    std::chrono::steady_clock::time_point last_{};
  };

  void peerActivity(const core::PeerID& peer);
  bool isPaired(const core::PeerID& peer);
  // The folders offered to `peer`: its shares, then its links under the peer's own ids.
  void offeredFolders(const core::PeerID& peer,
                      google::protobuf::RepeatedPtrField<pb::SharedFolderInfo>* out);
  // Identifies the caller and checks it against the request's peer_id.
  grpc::Status identifyAs(grpc::ServerContext* ctx, const std::string& claimed_peer_id,
                          core::PeerID* peer);

  // The index answer for a requested folder id, built again only when the local index changed.
  grpc::ByteBuffer indexAnswer(const std::string& requested_id, sync::SharedIndex index);

  Server& s_;
  CertificateCache certificates_;
  struct CachedAnswer {
    sync::SharedIndex index;  // what the answer was built from
    grpc::ByteBuffer answer;
  };
  std::mutex answers_mu_;
  std::unordered_map<std::string, CachedAnswer> answers_;  // by requested id; guarded
};

}  // namespace lorvane::p2p
