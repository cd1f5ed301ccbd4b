#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"
#include "state/db.h"

namespace lorvane::state {

// The longest folder label or device name the node stores, in bytes, whether it comes from the
// local API or from a peer.
inline constexpr size_t kMaxLabelBytes = 256;

// A link between a local folder and a peer's folder.
struct FolderLink {
  core::FolderID local_folder_id;
  core::FolderID remote_folder_id;
  core::PeerID peer_id;
  std::string peer_name;
  std::string remote_folder_label;
};

// An offer taken up: the folder is created (or an existing one with that id moved to
// `local_path`), shared with the offering peer and linked to its folder of the same id.
struct AcceptedShare {
  core::FolderID folder_id;
  core::FolderID remote_folder_id;  // the offer to drop; may differ from folder_id
  core::PeerID peer_id;
  std::string label;
  std::string local_path;
  int64_t now = 0;
};

// The write of an accepted share that failed: the folder row, its link with the peer, or the
// end of the offer (the share row alone may fail without failing the whole).
enum class AcceptStep { kFolder, kLink, kOffer };

// A folder this node syncs with a peer and the id the peer knows it by.
struct SyncTarget {
  core::Folder folder;  // id, label and local path
  core::FolderID remote_id;
};

// What a peer may see of a folder it names by its own id: the local folder, or nothing.
struct PeerFolder {
  core::FolderID local_id;
  std::string local_path;
  bool allowed = false;  // the peer is paired and the folder is shared or linked with it
};

// A folder as a peer is told about it: under the id it knows, with the local folder behind it.
struct OfferedToPeer {
  core::FolderID folder_id;
  std::string label;
  core::FolderID local_id;
};

// The folders table with the shares and links that hang off it. Every write that touches more
// than one table runs in one transaction.
class FolderStore {
 public:
  explicit FolderStore(DB& db) : db_(db) {}

  Status Add(const core::Folder& folder);
  Status Rename(const core::FolderID& id, const std::string& label);
  // Forgets the folder with its shares, links and index; the files stay on disk.
  Status Delete(const core::FolderID& id);
  // On failure nothing is written and `failed_step`, when given, says which write failed.
  Status Accept(const AcceptedShare& share, AcceptStep* failed_step = nullptr);

  // Every folder in id order, with `shared_with` holding the peers it is linked with.
  Result<std::vector<core::Folder>> ListWithLinks();
  // Peers the folder is shared with.
  Result<std::vector<core::PeerID>> SharedWith(const core::FolderID& id);
  // Peers the folder is shared or linked with, each once, shares first.
  Result<std::vector<core::PeerID>> Peers(const core::FolderID& id);

  Status Share(const core::FolderID& id, const core::PeerID& peer, int64_t now);
  Status Unshare(const core::FolderID& id, const core::PeerID& peer);
  Result<bool> IsSharedWith(const core::FolderID& id, const core::PeerID& peer);

  // Records the link and ends a share of the local folder with the same peer, which the link
  // replaces.
  Status Link(const FolderLink& link, int64_t now);
  Result<std::vector<FolderLink>> Links();
  // The peer's id of the folder this node links with it, if any.
  Result<std::optional<core::FolderID>> LinkedRemoteId(const core::FolderID& id,
                                                       const core::PeerID& peer);

  // Folders shared with the peer (under their own id) and linked with it (under the link's
  // remote id), each pair once.
  Result<std::vector<SyncTarget>> SyncTargets(const core::PeerID& peer);
  // Shares and links by peer, as the dashboard lists them (a link's mode is "linked").
  Result<std::map<core::PeerID, std::vector<core::SharedFolderInfo>>> SharedFoldersByPeer();
  // The local folder a peer means by `requested_id`: a folder with that id, else one linked to
  // a folder of the peer with that id. NotFound when there is none.
  Result<PeerFolder> ForPeer(const core::FolderID& requested_id, const core::PeerID& peer);
  // Folders offered to the peer: those shared with it and those linked with it.
  Result<std::vector<OfferedToPeer>> OfferedTo(const core::PeerID& peer);

 private:
  DB& db_;
};

}  // namespace lorvane::state
