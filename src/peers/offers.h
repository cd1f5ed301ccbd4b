#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "p2p/client.h"
#include "state/db.h"
#include "state/offers.h"
#include "sync/stats.h"

namespace lorvane::peers {

// Records what a peer offers (see state::OfferStore::Record), the one place where offers from a
// handshake and from the poll loop are stored; a folder the peer has just linked syncs at once.
state::OfferOutcome RecordOffers(state::DB& db, sync::StatsTracker& stats,
                                 const core::PeerID& peer_id, const std::string& peer_name,
                                 const std::vector<p2p::OfferedFolder>& offered,
                                 std::optional<int64_t> drop_unlisted_since);

}  // namespace lorvane::peers
