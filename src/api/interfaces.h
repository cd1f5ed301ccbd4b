#pragma once

#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace lorvane::api {

// What the API needs from the peer manager, in narrow pieces. Implementations are safe to call
// from any thread and return quickly (long work goes to their own tasks).

// Starts a sync of the folder with every connected peer that has it.
class SyncTriggerer {
 public:
  virtual ~SyncTriggerer() = default;
  virtual void TriggerSyncForFolder(const core::FolderID& folder_id) = 0;
};

// Sends a folder offer to a device.
class PeerNotifier {
 public:
  virtual ~PeerNotifier() = default;
  virtual void NotifyPeerOfPendingShare(const core::PeerID& peer_id,
                                        const core::FolderID& folder_id) = 0;
};

// The paired devices with their connection state, as the dashboard shows them.
class PeerLister {
 public:
  virtual ~PeerLister() = default;
  virtual std::vector<core::Peer> GetPeers() = 0;
};

// Ends the relationship with a device in the peer manager.
class PeerUnpairer {
 public:
  virtual ~PeerUnpairer() = default;
  // Tells the connected device that this node unpairs it; "peer not connected" otherwise.
  virtual Status UnpairPeer(const core::PeerID& peer_id) = 0;
  // Closes the connection to the device and forgets it.
  virtual void RemovePeer(const core::PeerID& peer_id) = 0;
};

// Builds a fresh state document and pushes it to every dashboard (the API server).
class StateRefresher {
 public:
  virtual ~StateRefresher() = default;
  virtual void RefreshAndBroadcast() = 0;
};

// Everything the API server calls on the peer manager; one adapter in the node implements it.
class PeerManager : public SyncTriggerer, public PeerNotifier, public PeerLister {};

}  // namespace lorvane::api
