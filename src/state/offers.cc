/*
 * Sorts what a peer offers into folder_links or pending_shares and reads back the offers still
 * open. Record first tries LinkMutualShare, stores the offer as pending when that gives no link,
 * and after the loop removes stale pending rows if the batch asks for it. A failure on one offer
 * goes into the outcome or the log, and the next offer is still handled. Pending filters again on
 * reading, so a row whose folder has since become local stays hidden without being deleted.
 */
#include "state/offers.h"

#include <fmt/format.h>

#include <set>

#include "logger/logger.h"

namespace lorvane::state {
namespace {

// Takes the folder id first, then the peer id. Together they are the table's primary key, so at
// most one row goes.
constexpr char kDropOffer[] =
    "DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?";

// kNo sends the offer on to pending_shares; the other two end its handling, and kLinked means that
// this call wrote the link.
enum class Mutual { kNo, kLinked, kAlreadyLinked };

// Links an offer of a folder this node has and shares with the peer. kNo when the folder is not
// such a one (nothing is written then).
Result<Mutual> LinkMutualShare(DB& db, const OfferBatch& batch, const FolderOffer& offer) {
  // Read first: most offers are not of such a folder or are linked already, and the poll of
  // every peer records its offers every few seconds, so they must not take the write lock.
  bool mutual = false;
  bool linked = false;
  bool pending = false;
  // The SELECT has no FROM, so it yields exactly one row. ?1 and ?2 occur several times but count
  // as two parameters, so two arguments suffice.
  auto read = db.QueryRow(
      "SELECT EXISTS(SELECT 1 FROM folder_shares WHERE folder_id = ?1 AND peer_id = ?2) AND "
      "EXISTS(SELECT 1 FROM folders WHERE id = ?1), "
      "EXISTS(SELECT 1 FROM folder_links WHERE local_folder_id = ?1 AND remote_folder_id = ?1 "
      "AND peer_id = ?2), "
      "EXISTS(SELECT 1 FROM pending_shares WHERE remote_folder_id = ?1 AND peer_id = ?2)",
      {offer.folder_id, batch.peer_id}, [&](const Row& row) {
        mutual = row.Int(0) != 0;
        linked = row.Int(1) != 0;
        pending = row.Int(2) != 0;
        return OkStatus();
      });
  if (!read) return read.error();
  if (!mutual) return Mutual::kNo;
  // A link with a leftover pending row still goes on to the transaction: the insert adds 0 rows,
  // the pending row is deleted and the result is kAlreadyLinked.
  if (linked && !pending) return Mutual::kAlreadyLinked;
  auto tx = db.Begin();
  if (!tx) return tx.error();
  auto inserted = tx->Exec(
      "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
      "remote_folder_label, created_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(local_folder_id, remote_folder_id, peer_id) DO NOTHING",
      {offer.folder_id, offer.folder_id, batch.peer_id, batch.peer_name, offer.label, batch.now});
  if (!inserted) return inserted.error();
  // Zero when the link existed, perhaps written since the read above. shared_at is then left
  // alone, so repeated offers do not keep moving it.
  if (*inserted > 0) {
    // The share stays and counts from now, as a share the peer has just taken up.
    if (auto shared =
            tx->Exec("UPDATE folder_shares SET shared_at = ? WHERE folder_id = ? AND peer_id = ?",
                     {batch.now, offer.folder_id, batch.peer_id});
        !shared) {
      return shared.error();
    }
  }
  if (auto dropped = tx->Exec(kDropOffer, {offer.folder_id, batch.peer_id}); !dropped) {
    return dropped.error();
  }
  if (auto committed = tx->Commit(); !committed) return committed.error();
  return *inserted > 0 ? Mutual::kLinked : Mutual::kAlreadyLinked;
}

}  // namespace

OfferOutcome OfferStore::Record(const OfferBatch& batch) {
  OfferOutcome out;
  // Filled before an offer is checked, so a refused or unwritable one still counts as listed and
  // its earlier pending row is not dropped below.
  std::set<core::FolderID> listed;
  const bool name_too_long = batch.peer_name.size() > kMaxLabelBytes;
  for (const FolderOffer& offer : batch.offers) {
    listed.insert(offer.folder_id);
    // One overlong peer name refuses all offers of the batch. Sizes are in bytes, so non-ASCII
    // text reaches the limit with fewer characters.
    if (name_too_long || offer.label.size() > kMaxLabelBytes) {
      out.failed.emplace_back(
          offer.folder_id,
          Error::Invalid(fmt::format("{} is longer than {} bytes",
                                     name_too_long ? "peer name" : "label", kMaxLabelBytes)));
      continue;
    }
    // A link that cannot be written leaves the offer pending, to be taken up by hand.
    auto mutual = LinkMutualShare(db_, batch, offer);
    if (!mutual) {
      logger::Error("STATE", "Failed to link folder %s with %s: %s", offer.folder_id, batch.peer_id,
                    mutual.error().message());
    } else if (*mutual == Mutual::kLinked) {
      out.linked.push_back(offer.folder_id);
      continue;
    } else if (*mutual == Mutual::kAlreadyLinked) {
      out.already_linked.push_back(offer.folder_id);
      continue;
    }
    // Reached for kNo and for a failed link. The new discovered_at of a repeated offer is what
    // later cutoffs are compared with.
    auto stored = db_.Exec(
        "INSERT INTO pending_shares (remote_folder_id, peer_id, peer_name, folder_label, "
        "file_count, total_size, discovered_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(remote_folder_id, peer_id) DO UPDATE SET folder_label = "
        "excluded.folder_label, file_count = excluded.file_count, total_size = "
        "excluded.total_size, discovered_at = excluded.discovered_at",
        {offer.folder_id, batch.peer_id, batch.peer_name, offer.label, offer.file_count,
         offer.total_size, batch.now});
    if (stored) {
      ++out.recorded;
    } else {
      out.failed.emplace_back(offer.folder_id, stored.error());
    }
  }
  if (!batch.drop_unlisted_since) return out;

  // Ids are collected first and deleted afterwards, so the table does not change under the running
  // SELECT. With a cutoff of 100, an unlisted offer recorded at 100 goes and one recorded at 101
  // stays.
  std::vector<core::FolderID> stale;
  auto read = db_.Query(
      "SELECT remote_folder_id FROM pending_shares WHERE peer_id = ? AND discovered_at <= ?",
      {batch.peer_id, *batch.drop_unlisted_since}, [&](const Row& row) {
        if (std::string id = row.Text(0); !listed.contains(id)) stale.push_back(std::move(id));
        return OkStatus();
      });
  if (!read) {
    logger::Error("STATE", "Failed to read pending shares of %s: %s", batch.peer_id,
                  read.error().message());
    return out;
  }
  for (core::FolderID& id : stale) {
    // A count of 0 means the row was already gone, and it is not reported as dropped.
    if (auto dropped = db_.Exec(kDropOffer, {id, batch.peer_id}); !dropped) {
      logger::Error("STATE", "Failed to drop pending share %s of %s: %s", id, batch.peer_id,
                    dropped.error().message());
    } else if (*dropped > 0) {
      out.dropped.push_back(std::move(id));
    }
  }
  return out;
}

Result<PendingScan> OfferStore::Pending(bool log_filtered) {
  PendingScan scan;
  auto queried = db_.Query(
      "SELECT remote_folder_id, peer_id, COALESCE(peer_name, ''), COALESCE(folder_label, ''), "
      "COALESCE(file_count, 0), COALESCE(total_size, 0), "
      "EXISTS(SELECT 1 FROM folder_links fl JOIN folders f ON f.id = fl.local_folder_id WHERE "
      "fl.remote_folder_id = p.remote_folder_id AND fl.peer_id = p.peer_id), "
      "EXISTS(SELECT 1 FROM folders WHERE id = p.remote_folder_id) FROM pending_shares p",
      {}, [&](const Row& row) {
        ++scan.scanned;
        PendingOffer offer{row.Text(0), row.Text(1), row.Text(2),
                           row.Text(3), row.Int(4),  row.Int(5)};
        // The link test comes first, so an offer matching both tests is counted once, and scanned
        // equals offers.size() plus the two filter counts. Four rows, one linked and one with a
        // local id, leave two offers.
        if (row.Int(6) != 0) {
          ++scan.filtered_by_link;
          if (log_filtered) {
            logger::Debug("API", "GetPendingShares: Filtering '%s' - has folder_link",
                          offer.folder_label);
          }
        } else if (row.Int(7) != 0) {
          ++scan.filtered_by_local;
          if (log_filtered) {
            logger::Debug("API",
                          "GetPendingShares: Filtering '%s' - remote ID matches local folder",
                          offer.folder_label);
          }
        } else {
          scan.offers.push_back(std::move(offer));
        }
        return OkStatus();
      });
  if (!queried) return queried.error();
  return scan;
}

}  // namespace lorvane::state
