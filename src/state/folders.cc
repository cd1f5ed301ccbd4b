/*
 * Stores folders and their two kinds of tie to a peer: a share, under the folder's own id, and a
 * link, which maps the local id to the peer's id. Writes that span tables go through
 * InTransaction, while single statements go straight to the database. Readers that answer for a
 * peer combine both kinds, shares first, and differ in whether they merge a folder that has both.
 */
#include "state/folders.h"

#include <set>

#include "logger/logger.h"

namespace lorvane::state {
namespace {

// Sharing again refreshes shared_at alone; the permission already stored is kept. Share and Accept
// both use this statement.
constexpr char kUpsertShare[] =
    "INSERT INTO folder_shares (folder_id, peer_id, permission, shared_at) VALUES (?, ?, 'sync', "
    "?) ON CONFLICT(folder_id, peer_id) DO UPDATE SET shared_at = excluded.shared_at";
constexpr char kDeleteShare[] = "DELETE FROM folder_shares WHERE folder_id = ? AND peer_id = ?";

// Runs `body` in one write transaction and commits it.
template <typename Body>
Status InTransaction(DB& db, Body&& body) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  // A failing body returns before Commit, so none of its writes is committed. The body must
  // therefore pass on each error that should undo the whole.
  LORVANE_RETURN_IF_ERROR(body(*tx));
  return tx->Commit();
}

// Drops the affected-row count. A statement that matches no row is a success, so renaming or
// unsharing an unknown folder returns OK.
Status Done(const Result<int64_t>& r) { return r ? OkStatus() : Status(r.error()); }

// `sql` must take the folder id as its one parameter and select the peer id as its first column.
// No match gives an empty list.
Result<std::vector<core::PeerID>> PeersOf(DB& db, std::string_view sql, const core::FolderID& id) {
  std::vector<core::PeerID> peers;
  auto read = db.Query(sql, {id}, [&](const Row& row) {
    peers.push_back(row.Text(0));
    return OkStatus();
  });
  if (!read) return read.error();
  return peers;
}

}  // namespace

Status FolderStore::Add(const core::Folder& folder) {
  // There is no ON CONFLICT clause, so adding an id that exists is an error here, whereas Accept
  // updates the existing row.
  return Done(db_.Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                       {folder.id, folder.label, folder.local_path}));
}

Status FolderStore::Rename(const core::FolderID& id, const std::string& label) {
  return Done(db_.Exec("UPDATE folders SET label = ? WHERE id = ?", {label, id}));
}

Status FolderStore::Delete(const core::FolderID& id) {
  return InTransaction(db_, [&](Tx& tx) -> Status {
    // The folder row goes last, after the rows that refer to it by id.
    for (const char* sql :
         {"DELETE FROM folder_shares WHERE folder_id = ?",
          "DELETE FROM folder_links WHERE local_folder_id = ?",
          "DELETE FROM file_index WHERE folder_id = ?", "DELETE FROM folders WHERE id = ?"}) {
      LORVANE_RETURN_IF_ERROR(Done(tx.Exec(sql, {id})));
    }
    return OkStatus();
  });
}

Status FolderStore::Accept(const AcceptedShare& s, AcceptStep* failed_step) {
  // Names the write to blame. It starts at the folder, and the link and offer branches move it on
  // just before they return their error.
  AcceptStep step = AcceptStep::kFolder;
  Status done = InTransaction(db_, [&](Tx& tx) -> Status {
    // For a folder that exists, the path moves but its label stays, so a name chosen locally
    // outlives the offer's label.
    if (auto r = tx.Exec("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?) ON "
                         "CONFLICT(id) DO UPDATE SET local_path = excluded.local_path",
                         {s.folder_id, s.label, s.local_path});
        !r) {
      return r.error().Wrap("create folder");
    }
    // A share that cannot be written (a device not stored, say) leaves the rest to go on, as
    // the link alone lets the folder sync.
    if (auto r = tx.Exec(kUpsertShare, {s.folder_id, s.peer_id, s.now}); !r) {
      logger::Report("ERROR", "FOLDERS", "Failed to insert folder_share for %s: %s", s.folder_id,
                     r.error().message());
    }
    // The link carries folder_id on both sides; remote_folder_id serves just to find the offer
    // below. The peer's name is copied from devices by the subquery and is NULL when no such
    // device is stored, which Links reads as an empty string. Accepting again refreshes created_at
    // and leaves the stored names.
    if (auto r = tx.Exec(
            "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
            "remote_folder_label, created_at) VALUES (?, ?, ?, (SELECT name FROM devices WHERE "
            "peer_id = ?), ?, ?) ON CONFLICT(local_folder_id, remote_folder_id, peer_id) DO "
            "UPDATE SET created_at = excluded.created_at",
            {s.folder_id, s.folder_id, s.peer_id, s.peer_id, s.label, s.now});
        !r) {
      step = AcceptStep::kLink;
      return r.error().Wrap("create folder link");
    }
    if (auto r = tx.Exec("DELETE FROM pending_shares WHERE remote_folder_id = ? AND peer_id = ?",
                         {s.remote_folder_id, s.peer_id});
        !r) {
      step = AcceptStep::kOffer;
      return r.error().Wrap("drop offer");
    }
    return OkStatus();
  });
  // On success the caller's variable is left untouched, so it means something only when the
  // returned status is an error.
  if (!done && failed_step != nullptr) *failed_step = step;
  return done;
}

Result<std::vector<core::Folder>> FolderStore::ListWithLinks() {
  std::vector<core::Folder> folders;
  // The join gives one row per link, or a single row with an empty peer for a folder without
  // links. The order by id is needed: rows of one folder must be adjacent, because each is
  // compared with the last folder added. Rows (A, p1), (A, p2), (B, '') become A with two peers
  // and B with none.
  auto read = db_.Query(
      "SELECT f.id, f.label, f.local_path, COALESCE(fl.peer_id, '') as peer_id FROM folders f "
      "LEFT JOIN folder_links fl ON fl.local_folder_id = f.id ORDER BY f.id",
      {}, [&](const Row& row) {
        std::string id = row.Text(0);
        if (folders.empty() || folders.back().id != id) {
          core::Folder& f = folders.emplace_back();
          f.id = std::move(id);
          f.label = row.Text(1);
          f.local_path = row.Text(2);
        }
        if (std::string peer = row.Text(3); !peer.empty()) folders.back().shared_with[peer] = true;
        return OkStatus();
      });
  if (!read) return read.error();
  return folders;
}

Result<std::vector<core::PeerID>> FolderStore::SharedWith(const core::FolderID& id) {
  return PeersOf(db_, "SELECT peer_id FROM folder_shares WHERE folder_id = ?", id);
}

// Shared peers {p1, p2} and linked peers {p2, p3} give p1, p2, p3: the set drops the second p2,
// and the order of first sight is kept.
Result<std::vector<core::PeerID>> FolderStore::Peers(const core::FolderID& id) {
  auto shared = SharedWith(id);
  if (!shared) return shared.error();
  auto linked = PeersOf(db_, "SELECT peer_id FROM folder_links WHERE local_folder_id = ?", id);
  if (!linked) return linked.error();
  std::vector<core::PeerID> peers;
  std::set<core::PeerID> seen;
  for (auto* list : {&*shared, &*linked}) {
    for (core::PeerID& peer : *list) {
      // insert copies the peer into the set before the move empties it, so the order of these two
      // steps matters.
      if (seen.insert(peer).second) peers.push_back(std::move(peer));
    }
  }
  return peers;
}

Status FolderStore::Share(const core::FolderID& id, const core::PeerID& peer, int64_t now) {
  return Done(db_.Exec(kUpsertShare, {id, peer, now}));
}

Status FolderStore::Unshare(const core::FolderID& id, const core::PeerID& peer) {
  return Done(db_.Exec(kDeleteShare, {id, peer}));
}

Result<bool> FolderStore::IsSharedWith(const core::FolderID& id, const core::PeerID& peer) {
  bool shared = false;
  auto read =
      db_.QueryRow("SELECT EXISTS(SELECT 1 FROM folder_shares WHERE folder_id = ? AND peer_id = ?)",
                   {id, peer}, [&](const Row& row) {
                     shared = row.Int(0) != 0;
                     return OkStatus();
                   });
  if (!read) return read.error();
  return shared;
}

Status FolderStore::Link(const FolderLink& link, int64_t now) {
  return InTransaction(db_, [&](Tx& tx) -> Status {
    // Linking again updates the names and keeps the first created_at, the reverse of what Accept
    // does on conflict.
    LORVANE_RETURN_IF_ERROR(Done(tx.Exec(
        "INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, peer_name, "
        "remote_folder_label, created_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET "
        "peer_name = excluded.peer_name, remote_folder_label = excluded.remote_folder_label",
        {link.local_folder_id, link.remote_folder_id, link.peer_id, link.peer_name,
         link.remote_folder_label, now})));
    // Runs in the link's transaction, so the share cannot be dropped without the link being
    // stored. Having no share to drop is no error.
    return Done(tx.Exec(kDeleteShare, {link.local_folder_id, link.peer_id}));
  });
}

Result<std::vector<FolderLink>> FolderStore::Links() {
  std::vector<FolderLink> links;
  auto read = db_.Query(
      "SELECT local_folder_id, remote_folder_id, peer_id, COALESCE(peer_name, ''), "
      "COALESCE(remote_folder_label, '') FROM folder_links",
      {}, [&](const Row& row) {
        links.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4)});
        return OkStatus();
      });
  if (!read) return read.error();
  return links;
}

Result<std::optional<core::FolderID>> FolderStore::LinkedRemoteId(const core::FolderID& id,
                                                                  const core::PeerID& peer) {
  std::optional<core::FolderID> remote;
  // Query is used in place of QueryRow so that no match leaves `remote` empty and is not reported
  // as NotFound.
  auto read = db_.Query(
      "SELECT remote_folder_id FROM folder_links WHERE local_folder_id = ? AND peer_id = ? "
      "LIMIT 1",
      {id, peer}, [&](const Row& row) {
        remote = row.Text(0);
        return OkStatus();
      });
  if (!read) return read.error();
  return remote;
}

Result<std::vector<SyncTarget>> FolderStore::SyncTargets(const core::PeerID& peer) {
  std::vector<SyncTarget> targets;
  std::set<std::string> keys;
  // Both statements must select the same four columns, as one callback reads them. A share repeats
  // f.id as the remote id, since the peer knows a shared folder by that same id.
  for (const char* sql : {"SELECT f.id, f.label, f.local_path, f.id FROM folders f "
                          "JOIN folder_shares s ON s.folder_id = f.id WHERE s.peer_id = ?",
                          "SELECT f.id, f.label, f.local_path, l.remote_folder_id FROM folders f "
                          "JOIN folder_links l ON l.local_folder_id = f.id WHERE l.peer_id = ?"}) {
    auto read = db_.Query(sql, {peer}, [&](const Row& row) {
      SyncTarget t;
      t.folder.id = row.Text(0);
      t.folder.label = row.Text(1);
      t.folder.local_path = row.Text(2);
      t.remote_id = row.Text(3);
      // The key is the pair of ids. Accept leaves folder A both shared and linked as A, which
      // gives "A|A" twice and one target; a further link to B gives "A|B" and a second target.
      if (keys.insert(t.folder.id + "|" + t.remote_id).second) targets.push_back(std::move(t));
      return OkStatus();
    });
    if (!read) return read.error();
  }
  return targets;
}

Result<std::map<core::PeerID, std::vector<core::SharedFolderInfo>>>
FolderStore::SharedFoldersByPeer() {
  std::map<core::PeerID, std::vector<core::SharedFolderInfo>> folders;
  // The join leaves out shares whose folder row does not exist. Peers with neither a share nor a
  // link have no key in the map.
  auto shares = db_.Query(
      "SELECT s.peer_id, f.id, f.label, s.permission FROM folder_shares s "
      "JOIN folders f ON f.id = s.folder_id",
      {}, [&](const Row& r) {
        folders[r.Text(0)].push_back({r.Text(1), r.Text(2), r.Text(3)});
        return OkStatus();
      });
  if (!shares) return shares.error();
  auto links = db_.Query("SELECT peer_id, remote_folder_id, remote_folder_label FROM folder_links",
                         {}, [&](const Row& r) {
                           // Nothing is merged here, so a folder both shared and linked with a
                           // peer is listed twice, with its stored permission and as "linked".
                           folders[r.Text(0)].push_back({r.Text(1), r.Text(2), "linked"});
                           return OkStatus();
                         });
  if (!links) return links.error();
  return folders;
}

Result<PeerFolder> FolderStore::ForPeer(const core::FolderID& requested_id,
                                        const core::PeerID& peer) {
  PeerFolder out;
  // ?1 is the requested id and ?2 the peer, numbered because each is used several times. Rank puts
  // a folder whose own id matches before one found through a link, and LIMIT 1 keeps the better.
  // The third column then asks, for that folder, whether the peer is a stored device and has a
  // share or link with it.
  auto read = db_.QueryRow(
      "SELECT r.id, r.local_path,"
      " EXISTS(SELECT 1 FROM devices WHERE peer_id = ?2) AND"
      " (EXISTS(SELECT 1 FROM folder_shares s WHERE s.folder_id = r.id AND s.peer_id = ?2) OR"
      "  EXISTS(SELECT 1 FROM folder_links k WHERE k.local_folder_id = r.id AND k.peer_id = ?2))"
      " FROM (SELECT 0 AS rank, f.id, f.local_path FROM folders f WHERE f.id = ?1"
      "  UNION ALL"
      "  SELECT 1 AS rank, f.id, f.local_path FROM folders f"
      "  JOIN folder_links l ON f.id = l.local_folder_id WHERE l.remote_folder_id = ?1"
      "  ORDER BY rank LIMIT 1) AS r",
      {requested_id, peer}, [&](const Row& row) {
        out.local_id = row.Text(0);
        out.local_path = row.Text(1);
        // The id and path are filled in even when this is false, so callers must check `allowed`
        // before using them.
        out.allowed = row.Int(2) != 0;
        return OkStatus();
      });
  if (!read) return read.error();
  return out;
}

Result<std::vector<OfferedToPeer>> FolderStore::OfferedTo(const core::PeerID& peer) {
  std::vector<OfferedToPeer> out;
  // Columns are the id the peer knows, the label and the local id. A link gives the peer's own id
  // and label for the folder. Unlike SyncTargets, a folder both shared and linked appears twice.
  for (const char* sql :
       {"SELECT f.id, f.label, f.id FROM folder_shares s JOIN folders f ON f.id = s.folder_id "
        "WHERE s.peer_id = ?",
        "SELECT l.remote_folder_id, l.remote_folder_label, l.local_folder_id FROM folder_links l "
        "WHERE l.peer_id = ?"}) {
    auto read = db_.Query(sql, {peer}, [&](const Row& row) {
      out.push_back({row.Text(0), row.Text(1), row.Text(2)});
      return OkStatus();
    });
    if (!read) return read.error();
  }
  return out;
}

}  // namespace lorvane::state
