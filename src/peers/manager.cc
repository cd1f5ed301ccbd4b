#include "peers/manager.h"

namespace lorvane::peers {

Manager::Manager(core::PeerID self_id, std::string self_name, state::DB& db,
                 sync::StatsTracker& stats, indexing::Scanner& scanner, const config::Config& cfg,
                 ManagerOptions options)
    // The scheduler is bound here and first called once a connection enters the table.
    : connections_(self_id, std::move(self_name), db, stats, cfg, options, scheduler_),
      scheduler_(std::move(self_id), db, stats, scanner, cfg, options, connections_) {}

Manager::~Manager() {
  Shutdown();
  // The connection side's tasks call into the scheduler: they end first.
  connections_.Close();
  scheduler_.Close();
}

void Manager::Shutdown() {
  // The poll loops end quietly before their connections are closed under them.
  scheduler_.Shutdown();
  connections_.Shutdown();
}

std::unique_ptr<Manager> NewManager(core::PeerID self_id, std::string self_name, state::DB& db,
                                    sync::StatsTracker& stats, indexing::Scanner& scanner,
                                    const config::Config& cfg, ManagerOptions options) {
  return std::make_unique<Manager>(std::move(self_id), std::move(self_name), db, stats, scanner,
                                   cfg, std::move(options));
}

}  // namespace lorvane::peers
