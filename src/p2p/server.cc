#include "p2p/server.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "logger/logger.h"
#include "p2p/service.h"
#include "p2p/tls.h"
#include "util/task_group.h"
#include "util/tsan_annotations.h"

namespace lorvane::p2p {
namespace {

// Threads kept waiting for the next call once a burst of calls is over.
constexpr int kMaxWaitingThreads = 8;

}  // namespace

Server::Server(core::PeerID node_id, std::string node_name, state::DB& db,
               sync::IStatsTracker& stats, const config::Config& cfg, ServerOptions options)
    : node_id_(std::move(node_id)),
      node_name_(std::move(node_name)),
      db_(db),
      stats_(stats),
      cfg_(cfg),
      options_(options),
      claims_(options_.claims ? options_.claims : std::make_shared<util::PathClaims>()),
      tasks_(std::make_unique<util::TaskGroup>("P2P")),
      service_(std::make_unique<PeerService>(*this)) {}

Server::~Server() { Stop(); }

std::unique_ptr<Server> NewServer(core::PeerID node_id, std::string node_name, state::DB& db,
                                  sync::IStatsTracker& stats, const config::Config& cfg,
                                  ServerOptions options) {
  return std::make_unique<Server>(std::move(node_id), std::move(node_name), db, stats, cfg,
                                  options);
}

Status Server::Start(int listen_fd, Listener* secondary) {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return Error::Invalid("peer server already started");
    started_ = true;
  }
  auto identity = LoadTlsIdentity(cfg_.cert_path, cfg_.key_path);
  if (!identity) return identity.error().Wrap("failed to load TLS credentials");

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // Clients ping idle connections every 30 s (10 s over a relay); the library's default policy
  // would answer such pings on a connection without calls with a GOAWAY after a few minutes.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(options_.min_client_ping_interval.count()));
  // A thread that takes a call while no other waits for the next one starts a new waiting
  // thread; when it is done it keeps waiting only if fewer than the maximum already do, or else
  // it ends. With the library's maximum of 2, a peer downloading several files at once made
  // threads start and end every few calls.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                              kMaxWaitingThreads);
  builder.RegisterService(service_.get());
  // Connections are accepted here, not by the library, so that each one passes the TLS 1.3
  // gate before its bytes reach the TLS handshake.
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      ServerCredentials(*identity));
  grpc_server_ = builder.BuildAndStart();
  if (!grpc_server_) return Error::Unknown("failed to start gRPC server");

  gate_ = std::make_unique<Tls13Gate>(
      [this](int listener_fd, int fd, std::string received) {
        grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
        params.listener_fd = listener_fd;
        params.fd = fd;
        grpc::Slice slice(received);
        params.read_buffer = grpc::ByteBuffer(&slice, 1);
        util::HandedOverDescriptor(fd);  // the library owns and closes it from here
        acceptor_->HandleNewConnection(&params);
      },
      options_.hello_timeout);

  if (secondary != nullptr) {
    secondary_ = secondary;
    logger::Info("P2P", "Serving secondary listener (relay)");
    secondary_thread_ = std::thread([this] {
      while (true) {
        auto fd = secondary_->Accept();
        if (!fd) {
          bool stopping;
          {
            std::lock_guard lock(mu_);
            stopping = stopped_;
          }
          if (!stopping) {
            logger::Error("P2P", "Secondary listener error: %s", fd.error().message());
          }
          return;
        }
        gate_->Submit(-1, *fd);
      }
    });
  }
  logger::Debug("P2P", "Serving peers on %s", ListenerAddress(listen_fd));
  main_loop_ = std::make_unique<AcceptLoop>(listen_fd, *gate_);
  return OkStatus();
}

Status Server::Wait() {
  AcceptLoop* loop = nullptr;
  {
    std::lock_guard lifecycle(lifecycle_mu_);
    loop = main_loop_.get();  // lives as long as the server
  }
  if (loop == nullptr) return OkStatus();
  return loop->Wait();
}

void Server::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (main_loop_) main_loop_->Stop();
  if (secondary_ != nullptr) secondary_->Close();
  if (secondary_thread_.joinable()) secondary_thread_.join();
  if (gate_) gate_->Stop();
  if (grpc_server_) {
    grpc_server_->Shutdown(std::chrono::system_clock::now() + options_.shutdown_grace);
    grpc_server_->Wait();
  }
  tasks_->Close();
}

}  // namespace lorvane::p2p
