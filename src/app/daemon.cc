#include "app/daemon.h"

#include <signal.h>

#include <filesystem>

#include "logger/logger.h"

namespace lorvane::app {

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {}

Daemon::~Daemon() { Shutdown(); }

void Daemon::registerShutdown(std::string name, std::function<void()> step) {
  shutdown_steps_.emplace_back(std::move(name), std::move(step));
}

Status Daemon::Start() {
  const std::filesystem::path dir = options_.config_dir;
  // A logger that cannot open its file still prints to standard output.
  (void)logger::Init(dir);
  logger::Info("SYS", "Lorvane Daemon Starting (headless mode)...");

  auto cfg = config::Load(dir / "config.json");
  if (!cfg) return cfg.error().Wrap("Failed to load config");
  config_ = std::make_unique<config::Config>(std::move(cfg).value());

  auto db = state::NewDB(dir / "state.db");
  if (!db) return db.error().Wrap("Failed to init DB");
  db_ = std::move(db).value();
  registerShutdown("database", [this] { db_->Close(); });

  auto listener = util::TcpListener::Listen(options_.grpc_port);
  if (!listener) return listener.error().Wrap("gRPC listen failed");
  grpc_listener_ = std::move(listener).value();
  registerShutdown("gRPC listener", [this] { grpc_listener_->Close(); });

  logger::Info("SYS", "Lorvane daemon running. Press Ctrl+C to stop.");
  return OkStatus();
}

void Daemon::Shutdown() {
  while (!shutdown_steps_.empty()) {
    auto step = std::move(shutdown_steps_.back());
    shutdown_steps_.pop_back();
    step.second();
  }
}

int RunDaemon(const DaemonOptions& options) {
  Daemon daemon(options);
  if (auto started = daemon.Start(); !started) logger::FatalLine(started.error().message());

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }

  logger::Info("SYS", "Lorvane daemon shutting down gracefully...");
  daemon.Shutdown();
  return 0;
}

}  // namespace lorvane::app
