#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/types.h"

namespace lorvane::peers {

// This node's registration as the discovery server knows it.
struct DiscoverySelfInfo {
  core::PeerID id;
  std::string name;
  std::vector<std::string> addresses;
  std::string public_addr;
};

// A relay session the discovery server has opened, naming the node at the other end.
struct RelayConnected {
  std::string session_id;
  core::PeerID peer_id;
  std::string peer_name;
};

// The peer manager's view of the discovery client: reverse connections and relay sessions go
// through the discovery server. Implementations are safe to call from any thread.
class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  // True while connected to a server and authenticated.
  virtual bool IsConnected() = 0;
  virtual DiscoverySelfInfo GetSelfInfo() = 0;
  // Asks `target` to connect back to this node's registered addresses.
  virtual Status RequestConnection(const core::PeerID& target, const std::string& request_id) = 0;
  virtual Status RequestRelay(const core::PeerID& target, const std::string& session_id) = 0;
  // `data` is the base64 text of the bytes.
  virtual Status SendRelayData(const std::string& session_id, const std::string& data) = 0;
  virtual Status CloseRelay(const std::string& session_id) = 0;
  // Waits until the server connects the session, reports an error for it, or `timeout` passes.
  virtual Result<RelayConnected> WaitForRelayConnected(const std::string& session_id,
                                                       std::chrono::milliseconds timeout) = 0;
};

}  // namespace lorvane::peers
