#include "peers/offers.h"

#include "core/time_format.h"

namespace lorvane::peers {

state::OfferOutcome RecordOffers(state::DB& db, sync::StatsTracker& stats,
                                 const core::PeerID& peer_id, const std::string& peer_name,
                                 const std::vector<p2p::OfferedFolder>& offered,
                                 std::optional<int64_t> drop_unlisted_since) {
  state::OfferBatch batch;
  batch.peer_id = peer_id;
  batch.peer_name = peer_name;
  batch.now = core::NowUnix();
  batch.drop_unlisted_since = drop_unlisted_since;
  batch.offers.reserve(offered.size());
  for (const p2p::OfferedFolder& f : offered) {
    batch.offers.push_back({f.folder_id, f.label, f.file_count, f.total_size});
  }
  state::OfferOutcome outcome = state::OfferStore(db).Record(batch);
  // A linked offer is a share the peer has just taken up: its folder syncs at once.
  for (const core::FolderID& id : outcome.linked) stats.ResetSyncCooldown(id);
  return outcome;
}

}  // namespace lorvane::peers
