#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"
#include "state/folders.h"

namespace lorvane::state {

// A folder a peer offers: its id, label and size as the peer reports them.
struct FolderOffer {
  core::FolderID folder_id;
  std::string label;
  int64_t file_count = 0;
  int64_t total_size = 0;
};

// An offer from a device that has not been taken up yet.
struct PendingOffer {
  std::string remote_folder_id;
  core::PeerID peer_id;
  std::string peer_name;
  std::string folder_label;
  int64_t file_count = 0;
  int64_t total_size = 0;
};

// What a peer offers at one time.
struct OfferBatch {
  core::PeerID peer_id;
  std::string peer_name;
  std::vector<FolderOffer> offers;
  int64_t now = 0;
  // Recorded offers of this peer that `offers` does not hold and that were recorded at or before
  // this time are dropped; without it, no offer is dropped.
  std::optional<int64_t> drop_unlisted_since;
};

struct OfferOutcome {
  // Offers of folders this node shares with the peer: linked now to the local folder of that id,
  // or linked already.
  std::vector<core::FolderID> linked;
  std::vector<core::FolderID> already_linked;
  int recorded = 0;  // kept as pending offers
  // Offers not stored: refused (a label or peer name over kMaxLabelBytes, an InvalidArgument
  // error) or failed to write.
  std::vector<std::pair<core::FolderID, Error>> failed;
  std::vector<core::FolderID> dropped;
};

// Offers read with those already taken up left out: offers linked to a local folder that still
// exists, and offers whose folder id is a local folder.
struct PendingScan {
  std::vector<PendingOffer> offers;
  int scanned = 0;
  int filtered_by_link = 0;
  int filtered_by_local = 0;
};

// Folder offers of peers (pending_shares).
class OfferStore {
 public:
  explicit OfferStore(DB& db) : db_(db) {}

  // Records what a peer offers, the one place that does: an offer of a folder that this node has
  // and shares with the peer is linked to it (the peer took up this node's own offer) and any
  // pending offer of it goes, in one transaction; any other offer is kept (or refreshed) as
  // pending. An offer whose label, or whose peer name, is longer than kMaxLabelBytes is refused.
  // Then unlisted offers are dropped as `batch` says.
  OfferOutcome Record(const OfferBatch& batch);
  // With `log_filtered`, every offer left out is logged at DEBUG under "API".
  Result<PendingScan> Pending(bool log_filtered);

 private:
  DB& db_;
};

}  // namespace lorvane::state
