/*
 * Implements the calling side of the peer protocol over one gRPC channel. Dial builds the channel
 * and waits for it to connect; each PeerClient method then makes a CallContext, which sets the
 * deadline and registers the call so that Cancel can reach it. Small requests use the generated
 * stub, while index and block transfers go as raw message bytes through BytesCall, which sparing
 * copies makes worthwhile. A transport failure is returned as an error, whereas a refusal by the
 * peer arrives as a normal result with its success flag unset.
 */
#include "p2p/client.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "p2p/block_bytes.h"
#include "p2p/index_bytes.h"
#include "p2p/wire.h"

namespace lorvane::p2p {
namespace {

// The deadline is an absolute point counted from now, so it covers the whole call, streams
// included. A timeout not above kNoDeadline leaves the call unlimited.
void applyTimeout(grpc::ClientContext& ctx, Timeout timeout) {
  if (timeout > kNoDeadline) ctx.set_deadline(std::chrono::system_clock::now() + timeout);
}

}  // namespace

// The contexts of the calls under way, so that Cancel reaches every one of them.
class PeerClient::Calls {
 public:
  void Add(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    // A context cancelled before its call starts cancels the call as it starts.
    if (cancelled_) ctx->TryCancel();
    // Registered even when already cancelled, so each Add has its matching Remove.
    running_.insert(ctx);
  }
  // Waits for the lock while CancelAll walks the set, so a context cannot be destroyed while it is
  // being cancelled.
  void Remove(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    running_.erase(ctx);
  }
  void CancelAll() {
    std::lock_guard lock(mu_);
    // Stays set: calls added after this are cancelled too, and the client cannot be used again.
    cancelled_ = true;
    for (grpc::ClientContext* ctx : running_) ctx->TryCancel();
  }

 private:
  std::mutex mu_;
  // Not owned; each pointer must be removed before its context goes away.
  std::unordered_set<grpc::ClientContext*> running_;  // guarded by mu_
  bool cancelled_ = false;                            // guarded by mu_
};

namespace {

// One call's context with its deadline, known to the client's Calls while it lives.
class CallContext {
 public:
  CallContext(std::shared_ptr<PeerClient::Calls> calls, Timeout timeout)
      : calls_(std::move(calls)) {
    // The deadline must be in place before the call starts, and it is: callers get the context
    // only once this constructor is done.
    applyTimeout(ctx, timeout);
    calls_->Add(&ctx);
  }
  // Runs before the member `ctx` is destroyed, so the set does not hold a dangling pointer.
  ~CallContext() { calls_->Remove(&ctx); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext ctx;

 private:
  // Shared, because a push stream handed to the caller holds a CallContext and may outlive the
  // client's own reference.
  std::shared_ptr<PeerClient::Calls> calls_;
};

void toWire(const OfferedFolder& f, pb::SharedFolderInfo* out) {
  out->set_folder_id(f.folder_id);
  out->set_label(f.label);
  out->set_file_count(f.file_count);
  out->set_total_size(f.total_size);
}

std::vector<OfferedFolder> fromWire(
    const google::protobuf::RepeatedPtrField<pb::SharedFolderInfo>& folders) {
  std::vector<OfferedFolder> out;
  out.reserve(static_cast<size_t>(folders.size()));
  for (const auto& f : folders) {
    out.push_back({f.folder_id(), f.label(), f.file_count(), f.total_size()});
  }
  return out;
}

// A call on message bytes that sends one request and reads the answers, each step waited for on
// the calling thread through the call's own completion queue, as a blocking call does. The
// request goes out together with the call's headers and the end of its side of the stream.
class BytesCall {
 public:
  BytesCall(grpc::GenericStub& stub, const std::string& method, grpc::ClientContext& ctx)
      : ctx_(ctx) {
    // Holds the headers back until the first write, so that they travel with the request.
    ctx_.set_initial_metadata_corked(true);
    call_ = stub.PrepareCall(&ctx_, method, &cq_);
    call_->StartCall(this);  // held until the request is written; completes nothing
  }
  // gRPC needs a started call to be finished, and its queue shut down and drained, before they are
  // destroyed. A call left early is cancelled first, so that waiting for its status does not last
  // until the peer is done.
  ~BytesCall() {
    if (!finished_) {
      ctx_.TryCancel();
      (void)Finish();
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    // Next returns false only once the queue is shut down and empty.
    while (cq_.Next(&tag, &ok)) {
    }
  }
  BytesCall(const BytesCall&) = delete;
  BytesCall& operator=(const BytesCall&) = delete;

  // False when the call has broken; its status says why.
  bool WriteLast(const grpc::ByteBuffer& request) {
    // WriteLast also closes the sending side; no further request can follow on this call.
    call_->WriteLast(request, grpc::WriteOptions(), this);
    return step();
  }
  // False at the end of the answers or when the call has broken.
  bool Read(grpc::ByteBuffer* answer) {
    // `answer` must stay alive until the step completes, which holds because step() waits here.
    call_->Read(answer, this);
    return step();
  }
  grpc::Status Finish() {
    // Set first so that the destructor does not finish the call a second time.
    finished_ = true;
    grpc::Status status;
    call_->Finish(&status, this);
    (void)step();
    return status;
  }

 private:
  // One operation is under way at a time, so the next event belongs to the one just started and
  // the tag need not be compared. `ok` is false when that operation did not succeed, such as a
  // read past the last answer.
  bool step() {
    void* tag;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }

  grpc::ClientContext& ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool finished_ = false;
};

class GrpcPushStream final : public PushStream {
 public:
  // The context and the response must outlive the writer that refers to them. They are declared
  // before it and therefore destroyed after it.
  GrpcPushStream(pb::Lorvane::Stub& stub, std::shared_ptr<PeerClient::Calls> calls, Timeout timeout)
      : call_(std::move(calls), timeout) {
    writer_ = stub.PushBlocks(&call_.ctx, &resp_);
  }
  // A stream dropped without Finish is cancelled, so the peer does not take it for a completed
  // push. Finish is still called because gRPC requires it.
  ~GrpcPushStream() override {
    if (!finished_) {
      call_.ctx.TryCancel();
      (void)writer_->Finish();
    }
  }

  // False means that the stream has broken and further writes are pointless; the reason comes from
  // Finish.
  bool Write(const PushPiece& piece) override {
    pb::PushBlockRequest req;
    req.set_folder_id(piece.folder_id);
    req.set_relative_path(piece.relative_path);
    req.set_version_hash(piece.version_hash);
    req.set_total_size(piece.total_size);
    ToTimestamp(piece.modified, req.mutable_modified());
    req.set_file_mode(piece.file_mode);
    req.set_is_directory(piece.is_directory);
    req.set_offset(piece.offset);
    req.set_data(piece.data.data(), piece.data.size());
    req.set_is_final(piece.is_final);
    return writer_->Write(req);
  }

  Result<CallResult> Finish() override {
    finished_ = true;
    // The result can be ignored: if the stream has broken, the final status tells.
    writer_->WritesDone();
    grpc::Status status = writer_->Finish();
    if (!status.ok()) return StatusToError(status);
    // The call itself worked here; whether the peer accepted the content is in the two fields of
    // its answer.
    return CallResult{resp_.success(), resp_.error_message()};
  }

 private:
  CallContext call_;
  pb::PushBlockResponse resp_;
  std::unique_ptr<grpc::ClientWriter<pb::PushBlockRequest>> writer_;
  bool finished_ = false;
};

}  // namespace

struct PeerClient::Stub {
  explicit Stub(const std::shared_ptr<grpc::Channel>& channel)
      : stub(pb::Lorvane::NewStub(channel)), generic(channel) {}

  std::unique_ptr<pb::Lorvane::Stub> stub;
  // ExchangeIndex and RequestBlocks go as message bytes.
  grpc::GenericStub generic;
  const std::string exchange_index = MethodPath(kExchangeIndexMethod);
  const std::string request_blocks = MethodPath(kRequestBlocksMethod);

  // Per folder id: the last index sent, as bytes, and the snapshot they were built from.
  struct Request {
    // Weak, so that remembering the request does not keep an old index in memory.
    std::weak_ptr<const sync::Index> from;
    grpc::ByteBuffer bytes;
  };
  std::mutex requests_mu;
  // One entry per folder: a newer snapshot replaces the bytes of the one before.
  std::unordered_map<core::FolderID, Request> requests;  // guarded by requests_mu
};

// The stub is built from the member channel, since the parameter is empty once it has been moved
// from.
PeerClient::PeerClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      stub_(std::make_unique<Stub>(channel_)),
      calls_(std::make_shared<Calls>()) {}

// Defined here, where Stub is a complete type, as deleting it requires.
PeerClient::~PeerClient() = default;

// Cancels the calls under way and those started later; it does not wait for them to end.
void PeerClient::Cancel() { calls_->CancelAll(); }

Result<HandshakeReply> PeerClient::Handshake(const core::PeerID& self_id,
                                             const std::string& self_name, Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::HandshakeRequest req;
  req.set_peer_id(self_id);
  req.set_peer_name(self_name);
  pb::HandshakeResponse resp;
  grpc::Status status = stub_->stub->Handshake(&ctx, req, &resp);
  // The response is read only after an OK status. The other single-answer calls below follow the
  // same pattern.
  if (!status.ok()) return StatusToError(status);
  return HandshakeReply{resp.peer_id(), resp.peer_name(), resp.success(),
                        fromWire(resp.shared_folders())};
}

// Sends the folder's index and collects the peer's index in return. The encoded request is kept
// per folder, so sending the same snapshot again skips the encoding.
Result<sync::RemoteIndex> PeerClient::ExchangeIndex(const core::FolderID& folder_id,
                                                    const sync::SharedIndex& files,
                                                    Timeout timeout) {
  grpc::ByteBuffer request;
  bool built = false;
  {
    std::lock_guard lock(stub_->requests_mu);
    if (auto it = stub_->requests.find(folder_id);
        it != stub_->requests.end() && sync::SameSnapshot(it->second.from, files)) {
      request = it->second.bytes;  // shares them
      built = true;
    }
  }
  if (!built) {
    // Encoded without the lock, so a large index does not hold up calls for other folders. Two
    // threads may both encode the same folder; the later one to store its bytes wins, and each
    // sends its own.
    request = EncodeIndex(folder_id, *files, /*whole_seconds=*/false);
    std::lock_guard lock(stub_->requests_mu);
    stub_->requests[folder_id] = {files, request};
  }

  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  // Declared after the call context, so it is destroyed first, while the context it refers to
  // still exists.
  BytesCall stream(stub_->generic, stub_->exchange_index, ctx);
  std::vector<grpc::ByteBuffer> answers;
  // A failed write shows in the final status.
  if (stream.WriteLast(request)) {
    // The answers are gathered as buffers and interpreted only after the status has shown that the
    // stream ended well, so a broken transfer yields no partial index.
    for (grpc::ByteBuffer in; stream.Read(&in);) answers.push_back(in);
  }
  grpc::Status status = stream.Finish();
  if (!status.ok()) return StatusToError(status);
  return ReceivedIndex(std::move(answers));
}

Result<std::vector<blocks::BlockSignature>> PeerClient::GetBlockList(
    const core::FolderID& folder_id, const std::string& relative_path,
    const std::string& version_hash, Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::BlockListRequest req;
  req.set_folder_id(folder_id);
  req.set_relative_path(relative_path);
  req.set_version_hash(version_hash);
  pb::BlockListResponse resp;
  grpc::Status status = stub_->stub->GetBlockList(&ctx, req, &resp);
  if (!status.ok()) return StatusToError(status);
  std::vector<blocks::BlockSignature> out;
  out.reserve(static_cast<size_t>(resp.blocks_size()));
  for (const auto& b : resp.blocks()) {
    // The index is the position in the answer, counted from 0: the third signature gets 2. Offset
    // and size are taken as the peer gave them.
    out.push_back(
        {static_cast<int>(out.size()), b.offset(), b.size(), b.weak_hash(), b.strong_hash()});
  }
  return out;
}

// Asks for the listed blocks and passes each answer to `on_block` in the order of arrival, on the
// calling thread. The first failing block ends the call.
Status PeerClient::RequestBlocks(const core::FolderID& folder_id, const std::string& relative_path,
                                 const std::vector<int32_t>& block_indices,
                                 const std::function<Status(BlockData&)>& on_block,
                                 Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::BlockRequest req;
  req.set_folder_id(folder_id);
  req.set_relative_path(relative_path);
  for (int32_t index : block_indices) req.add_block_indices(index);
  grpc::ByteBuffer request;
  bool own_buffer;
  // The generic stub takes bytes only, so the request is serialised here by hand. A failure
  // returns before any call is started.
  if (grpc::Status built =
          grpc::SerializationTraits<pb::BlockRequest>::Serialize(req, &request, &own_buffer);
      !built.ok()) {
    return StatusToError(built);
  }
  BytesCall reader(stub_->generic, stub_->request_blocks, ctx);
  grpc::ByteBuffer bytes;
  BlockData block;
  // Starts out as success, so a stream without any block is judged by the call's status alone.
  Status handled;
  bool sent = reader.WriteLast(request);
  while (sent && reader.Read(&bytes)) {
    // The block's data stays in the received buffers, which the handler may keep.
    handled =
        DecodeBlockResponse(bytes, &block)
            ? on_block(block)
            : Status(Error::Invalid("rpc error: code = Internal desc = invalid block message"));
    if (!handled) {
      // Tells the peer to stop sending; otherwise Finish could wait behind blocks that nobody
      // reads.
      ctx.TryCancel();
      break;
    }
  }
  grpc::Status status = reader.Finish();
  // Comes before the status check, because after the cancel above the status would report the
  // cancellation instead of the handler's error.
  if (!handled) return handled;
  if (!status.ok()) return StatusToError(status);
  return OkStatus();
}

// The timeout runs from this moment over all writes and the final answer, not per piece. The
// caller owns the stream and must call Finish to learn the outcome.
std::unique_ptr<PushStream> PeerClient::PushBlocks(Timeout timeout) {
  return std::make_unique<GrpcPushStream>(*stub_->stub, calls_, timeout);
}

Result<CallResult> PeerClient::PushDelete(const core::FolderID& folder_id,
                                          const std::string& relative_path, core::Time deleted_at,
                                          const std::string& version_hash, Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::PushDeleteRequest req;
  req.set_folder_id(folder_id);
  req.set_relative_path(relative_path);
  ToTimestamp(deleted_at, req.mutable_deleted_at());
  req.set_version_hash(version_hash);
  pb::PushDeleteResponse resp;
  grpc::Status status = stub_->stub->PushDelete(&ctx, req, &resp);
  if (!status.ok()) return StatusToError(status);
  // A peer that refuses the deletion gives a successful Result with `success` false, so callers
  // have to check both levels.
  return CallResult{resp.success(), resp.error_message()};
}

Result<CallResult> PeerClient::PushRename(const core::FolderID& folder_id,
                                          const std::string& source_path,
                                          const std::string& destination_path, core::Time modified,
                                          uint32_t file_mode, Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::PushRenameRequest req;
  req.set_folder_id(folder_id);
  req.set_source_path(source_path);
  req.set_destination_path(destination_path);
  ToTimestamp(modified, req.mutable_modified());
  req.set_file_mode(file_mode);
  pb::PushRenameResponse resp;
  grpc::Status status = stub_->stub->PushRename(&ctx, req, &resp);
  if (!status.ok()) return StatusToError(status);
  // As with PushDelete, an OK call can still carry the peer's refusal and its message.
  return CallResult{resp.success(), resp.error_message()};
}

Result<std::vector<OfferedFolder>> PeerClient::GetSharedFolders(const core::PeerID& self_id,
                                                                Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::GetSharedFoldersRequest req;
  req.set_peer_id(self_id);
  pb::GetSharedFoldersResponse resp;
  grpc::Status status = stub_->stub->GetSharedFolders(&ctx, req, &resp);
  if (!status.ok()) return StatusToError(status);
  return fromWire(resp.shared_folders());
}

Result<bool> PeerClient::Unpair(const core::PeerID& self_id, Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::UnpairRequest req;
  req.set_peer_id(self_id);
  pb::UnpairResponse resp;
  grpc::Status status = stub_->stub->Unpair(&ctx, req, &resp);
  if (!status.ok()) return StatusToError(status);
  // False is the peer's own answer; a call that did not get through is an error instead.
  return resp.success();
}

Result<bool> PeerClient::NotifyPendingShare(const core::PeerID& self_id,
                                            const std::string& self_name,
                                            const OfferedFolder& folder, Timeout timeout) {
  CallContext call(calls_, timeout);
  grpc::ClientContext& ctx = call.ctx;
  pb::NotifyPendingShareRequest req;
  req.set_peer_id(self_id);
  req.set_peer_name(self_name);
  toWire(folder, req.mutable_folder());
  pb::NotifyPendingShareResponse resp;
  grpc::Status status = stub_->stub->NotifyPendingShare(&ctx, req, &resp);
  if (!status.ok()) return StatusToError(status);
  return resp.success();
}

grpc::ChannelArguments ClientChannelArguments(const DialOptions& options,
                                              const core::PeerID& expected_peer_id) {
  grpc::ChannelArguments args;
  // The target is a network address, while the certificate names a peer. The override makes the
  // TLS name check use the expected id; with an empty id the name from the target stays in effect.
  if (!expected_peer_id.empty()) args.SetSslTargetNameOverride(expected_peer_id);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive_timeout.count()));
  // Pings also run with no call open, so a lost connection is noticed while idle.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging an idle connection at that pace; by default pings stop after two without data
  // and are otherwise spaced by at least five minutes.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
              static_cast<int>(options.keepalive_time.count()));
  if (options.receive_window > 0) {
    // A fixed receive window instead of one that grows from a small start by probing: a whole
    // file streams without stalling on window updates.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, options.receive_window);
  }
  // The same limit applies in both directions; a larger message fails its call.
  args.SetMaxReceiveMessageSize(options.max_message_size);
  args.SetMaxSendMessageSize(options.max_message_size);
  // Each dial is a connection of its own, closed when its client goes.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

// Creates the channel and returns a client only once the connection, TLS handshake included, is
// up.
Result<std::unique_ptr<PeerClient>> Dial(const std::string& target, const TlsIdentity& identity,
                                         const core::PeerID& expected_peer_id, state::DB* db,
                                         Timeout timeout, const DialOptions& options) {
  auto channel = grpc::CreateCustomChannel(
      target, ClientCredentials(identity, VerifyCertificateCallback(expected_peer_id, db)),
      ClientChannelArguments(options, expected_peer_id));
  // The channel keeps retrying while this waits, so a refused connection or a rejected certificate
  // also ends in the "deadline exceeded" error below, after the full timeout.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + timeout)) {
    return Error(ErrorCode::kUnavailable, "failed to connect to " + target + ": deadline exceeded");
  }
  return std::make_unique<PeerClient>(std::move(channel));
}

}  // namespace lorvane::p2p
