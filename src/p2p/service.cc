/*
 * Answers peers' calls for the handshake, index exchange, folder lists, unpairing and folder
 * offers. A handler here first takes the caller's id from its TLS client certificate and, where
 * the request names a peer id as well, requires the two to match. Checks of pairing or folder
 * access against the database follow where the call needs them, and only then the work. Calls run
 * in parallel and share the encoded index answers, which a mutex guards. A received index goes to
 * the server's task group, so the peer gets its answer without waiting for the callback.
 */
#include "p2p/service.h"

#include <unordered_set>

#include "core/time_format.h"
#include "logger/logger.h"
#include "p2p/auth.h"
#include "state/folders.h"
#include "state/offers.h"
#include "util/task_group.h"

namespace lorvane::p2p {
namespace {

constexpr char kTag[] = "P2P";

grpc::Status unauthenticated(std::string text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

}  // namespace

PeerService::PeerService(Server& server) : s_(server) {
  // These two are served on message bytes by blocking handlers, which read files and the
  // database as they go. The library's public API (1.51) offers handlers on message bytes only
  // to asynchronous and callback services, where such reads would block its completion threads;
  // the blocking handlers on bytes are its internal ones.
  MarkMethodStreamed(
      MethodIndex(kExchangeIndexMethod),
      new grpc::internal::BidiStreamingHandler<PeerService, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](PeerService* service, grpc::ServerContext* ctx,
             grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
            return service->exchangeIndex(ctx, stream);
          },
          this));
  // Only the answers are raw bytes here: the single request is still parsed as a BlockRequest
  // before the handler runs.
  MarkMethodStreamed(
      MethodIndex(kRequestBlocksMethod),
      new grpc::internal::SplitServerStreamingHandler<pb::BlockRequest, grpc::ByteBuffer>(
          [this](grpc::ServerContext* ctx,
                 grpc::ServerSplitStreamer<pb::BlockRequest, grpc::ByteBuffer>* writer) {
            return requestBlocks(ctx, writer);
          }));
}

// Runs the callback on the calling thread, so a slow callback delays the call that reported the
// activity.
void PeerService::peerActivity(const core::PeerID& peer) {
  if (s_.OnPeerActivity) s_.OnPeerActivity(peer);
}

void PeerService::ActivityTicker::Report() {
  svc_.peerActivity(peer_);
  // Stamped after the callback returns, so the time spent in it does not count towards the next
  // interval.
  last_ = std::chrono::steady_clock::now();
}

void PeerService::ActivityTicker::Tick() {
  // The comparison is strict: with an interval of 5 s, a tick exactly 5 s after the last report
  // stays silent and the next one reports. `last_` has no lock, so a ticker must stay with one
  // thread.
  if (std::chrono::steady_clock::now() - last_ > svc_.s_.options_.activity_interval) Report();
}

// Asks the database anew on each call, so an unpairing takes effect for the next request even on a
// connection that is already open.
bool PeerService::isPaired(const core::PeerID& peer) {
  // A failed read counts as not paired.
  auto paired = s_.db_.IsPairedDevice(peer);
  if (!paired) {
    logger::Error(kTag, "Failed to read whether %s is paired: %s", peer, paired.error().message());
    return false;
  }
  return *paired;
}

grpc::Status PeerService::identifyAs(grpc::ServerContext* ctx, const std::string& claimed_peer_id,
                                     core::PeerID* peer) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  // A certificate that was not accepted and a mismatched id give the same text, so the caller
  // cannot tell which check failed. `*peer` is written only on success. Pairing is not checked
  // here; handlers that need it call isPaired themselves.
  if (!caller || *caller != claimed_peer_id) return unauthenticated("auth failed");
  *peer = std::move(caller).value();
  return grpc::Status::OK;
}

grpc::Status PeerService::resolveLocalFolder(const std::string& requested_id,
                                             const core::PeerID& peer, ResolvedFolder* out) {
  // Shares and links count only for a paired device: rows left behind for a device that is no
  // longer paired must not admit whoever presents a certificate with its id. A failed read
  // counts as not found.
  auto found = state::FolderStore(s_.db_).ForPeer(requested_id, peer);
  if (!found) {
    logger::Warn(kTag, "resolveLocalFolder: ID %s not found locally or via links",
                 Echoed(requested_id));
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        fmt::sprintf("folder %s not found on remote", Echoed(requested_id)));
  }
  // Filled in before the access check because the denial below logs the local id. `out` is
  // therefore partly set on PERMISSION_DENIED, without `private_rel`, and callers must go by the
  // status, not by the fields.
  out->local_id = found->local_id;
  out->local_path = found->local_path;
  if (found->allowed) {
    out->private_rel = indexing::PrivateDirIn(out->local_path, s_.options_.private_dir);
    return grpc::Status::OK;
  }
  logger::Warn(kTag, "Access denied for peer %s to folder %s (LocalID: %s)", peer,
               Echoed(requested_id), out->local_id);
  return grpc::Status(
      grpc::StatusCode::PERMISSION_DENIED,
      fmt::sprintf("remote access denied for peer %s to folder %s", peer, Echoed(requested_id)));
}

void PeerService::offeredFolders(const core::PeerID& peer,
                                 google::protobuf::RepeatedPtrField<pb::SharedFolderInfo>* out) {
  // A failed read leaves the list empty; it never fails the call.
  auto offered = state::FolderStore(s_.db_).OfferedTo(peer);
  if (!offered) {
    logger::Error(kTag, "Failed to read the folders offered to %s: %s", peer,
                  offered.error().message());
    return;
  }
  std::unordered_set<std::string> listed;
  for (const state::OfferedToPeer& folder : *offered) {
    // Shares come before links, so when a folder is offered both ways under one id, the share's
    // entry and label are kept and the link is skipped.
    if (!listed.insert(folder.folder_id).second) continue;
    // The peer sees `folder_id`, which for a linked folder is its own id, while the totals are
    // looked up under this node's `local_id`.
    pb::SharedFolderInfo* info = out->Add();
    info->set_folder_id(folder.folder_id);
    info->set_label(folder.label);
    // A summary that cannot be read counts as an empty folder.
    if (auto summary = s_.db_.GetFolderSummary(folder.local_id)) {
      info->set_file_count(summary->file_count);
      info->set_total_size(summary->total_size);
    }
  }
}

// Goes from identity to pairing to side effects: the connected callback must not run for a caller
// that failed either check. Unlike identifyAs, it tells the caller why identification failed. The
// response is filled only on the accepting path, so a refusal carries just its status.
grpc::Status PeerService::Handshake(grpc::ServerContext* ctx, const pb::HandshakeRequest* req,
                                    pb::HandshakeResponse* resp) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) {
    logger::Error(kTag, "Handshake auth failed: %s", caller.error().message());
    return unauthenticated("auth failed: " + caller.error().message());
  }
  if (*caller != req->peer_id()) return unauthenticated("identity mismatch");
  if (!isPaired(*caller)) {
    logger::Debug(kTag, "Rejected handshake from unpaired peer: %s (%s)", req->peer_name(),
                  req->peer_id());
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer not paired");
  }
  if (s_.OnPeerConnected) {
    // The id has been matched against the certificate; the name is whatever the peer wrote in its
    // request. The callback finishes before the answer is sent.
    s_.OnPeerConnected(req->peer_id(), req->peer_name(), ExtractRemoteAddress(*ctx));
  }
  offeredFolders(*caller, resp->mutable_shared_folders());
  logger::Info(kTag, "Handshake accepted from %s (%s). Sharing %d folders.", req->peer_name(),
               req->peer_id(), resp->shared_folders_size());
  resp->set_peer_id(s_.node_id_);
  resp->set_peer_name(s_.node_name_);
  resp->set_success(true);
  return grpc::Status::OK;
}

// The method is a two-way stream, but one message is read and at most one is written; returning
// ends the call.
grpc::Status PeerService::exchangeIndex(
    grpc::ServerContext* ctx,
    grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>* stream) {
  auto caller = IdentifyCaller(*ctx, s_.db_, &certificates_);
  if (!caller) return unauthenticated("auth failed: " + caller.error().message());
  const core::PeerID peer = *caller;

  grpc::ByteBuffer bytes;
  if (!stream->Read(&bytes)) {
    // Half-closed without a message: nothing to answer. A broken call is reported as such.
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
    return grpc::Status::OK;
  }
  std::string requested_id;
  // Only the folder id is needed to check access, so the entries stay undecoded until the
  // background task asks for them.
  if (!ReadIndexHeader(bytes, &requested_id)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid index message");
  }
  logger::Info(kTag, "ExchangeIndex for folder %s from %s", Echoed(requested_id), peer);
  // Reported before the folder is resolved: a peer that asks for an unknown folder is still alive.
  peerActivity(peer);

  ResolvedFolder folder;
  // Unknown and forbidden folders both become NOT_FOUND, so the peer does not learn that a folder
  // it may not use exists. The log keeps the difference.
  if (!resolveLocalFolder(requested_id, peer, &folder).ok()) {
    logger::Debug(kTag, "ExchangeIndex: Folder access denied/not found: %s (peer %s)", requested_id,
                  peer);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "folder not found or access denied");
  }

  s_.stats_.IndexReceived(peer, folder.local_id);
  if (s_.OnIndexReceived) {
    // Read on the task, and only if the plan there has not seen its digest.
    s_.tasks_->Run([this, peer, local_id = folder.local_id, bytes]() mutable {
      // The task can outlive this call, so it holds its own copies of the peer, the folder id and
      // the message, and nothing of `ctx` or `stream`. It does use `this`, which holds because
      // Server::Stop closes the task group before the service is destroyed.
      s_.OnIndexReceived(peer, local_id, ReceivedIndex({std::move(bytes)}));
    });
  }

  // The answer is this node's index as it stands now; it does not wait for the callback started
  // above to act on the peer's index.
  auto index = s_.db_.GetIndexSnapshot(folder.local_id);
  if (!index) return grpc::Status(grpc::StatusCode::INTERNAL, "failed to read local index");
  if (!stream->Write(indexAnswer(requested_id, std::move(index).value()))) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send index");
  }
  return grpc::Status::OK;
}

// The cache is keyed by the requested id, not the local one, because that id is written into the
// answer: one folder asked for under two ids has two entries.
grpc::ByteBuffer PeerService::indexAnswer(const std::string& requested_id,
                                          sync::SharedIndex index) {
  {
    std::lock_guard lock(answers_mu_);
    auto it = answers_.find(requested_id);
    if (it != answers_.end() && it->second.index == index) return it->second.answer;
  }
  // This side's times are whole seconds.
  grpc::ByteBuffer answer = EncodeIndex(requested_id, *index, /*whole_seconds=*/true);
  // Encoding ran without the lock, so a large index does not hold up other calls. Two calls may
  // therefore encode the same folder at once; each returns its own answer and the last to get here
  // stays cached. If that one was built from an older index, the comparison above fails next time
  // and the answer is built again.
  std::lock_guard lock(answers_mu_);
  answers_[requested_id] = {std::move(index), answer};
  return answer;
}

grpc::Status PeerService::GetSharedFolders(grpc::ServerContext* ctx,
                                           const pb::GetSharedFoldersRequest* req,
                                           pb::GetSharedFoldersResponse* resp) {
  core::PeerID peer;
  if (auto st = identifyAs(ctx, req->peer_id(), &peer); !st.ok()) return st;
  peerActivity(peer);
  // An unpaired caller gets OK with an empty list, not an error.
  if (isPaired(peer)) offeredFolders(peer, resp->mutable_shared_folders());
  return grpc::Status::OK;
}

grpc::Status PeerService::Unpair(grpc::ServerContext* ctx, const pb::UnpairRequest* req,
                                 pb::UnpairResponse* resp) {
  core::PeerID peer;
  // The match with the certificate means a peer can unpair only itself.
  if (auto st = identifyAs(ctx, req->peer_id(), &peer); !st.ok()) return st;
  if (auto forgot = s_.db_.ForgetDevice(peer, /*pending_offers=*/false); !forgot) {
    logger::Error(kTag, "Failed to unpair %s: %s", peer, forgot.error().message());
    // A database failure is reported in the response; the call itself still ends with OK.
    resp->set_success(false);
    return grpc::Status::OK;
  }
  logger::Info(kTag, "Unpaired %s", peer);
  resp->set_success(true);
  return grpc::Status::OK;
}

grpc::Status PeerService::NotifyPendingShare(grpc::ServerContext* ctx,
                                             const pb::NotifyPendingShareRequest* req,
                                             pb::NotifyPendingShareResponse* resp) {
  core::PeerID peer;
  if (auto st = identifyAs(ctx, req->peer_id(), &peer); !st.ok()) return st;
  // Set first so that the early returns below, which end with OK, still tell the peer that its
  // offer was not taken.
  resp->set_success(false);
  if (!req->has_folder()) {
    logger::Debug(kTag, "NotifyPendingShare from %s without a folder, ignored", peer);
    return grpc::Status::OK;
  }
  // Offers are taken only from paired devices; anyone else could fill the list of invitations.
  if (!isPaired(peer)) {
    logger::Warn(kTag, "NotifyPendingShare from unpaired peer %s refused", peer);
    return grpc::Status::OK;
  }
  const pb::SharedFolderInfo& folder = req->folder();
  state::OfferBatch batch;
  batch.peer_id = peer;
  batch.peer_name = req->peer_name();
  batch.now = core::NowUnix();
  batch.offers.push_back(
      {folder.folder_id(), folder.label(), folder.file_count(), folder.total_size()});
  state::OfferOutcome outcome = state::OfferStore(s_.db_).Record(batch);
  for (const auto& [id, error] : outcome.failed) {
    logger::Warn(kTag, "Pending share %s from %s not stored: %s", Echoed(id), peer,
                 error.message());
  }
  // The peer took up this node's own offer of the folder: it syncs at once.
  if (!outcome.linked.empty() || !outcome.already_linked.empty()) {
    logger::Info(kTag, "Auto-linked folder %s with %s (detected mutual share/acceptance)",
                 folder.folder_id(), req->peer_name());
    s_.stats_.ResetSyncCooldown(folder.folder_id());
  }
  resp->set_success(outcome.failed.empty());
  return grpc::Status::OK;
}

}  // namespace lorvane::p2p
