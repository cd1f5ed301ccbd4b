#pragma once

// The records of the discovery wire format as the node's client sends and reads them. Every
// message is one JSON object {"type": ..., "payload": ...}. Decoding is lenient: unknown keys are
// ignored, missing or mistyped members read as empty.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::discovery {

using Json = nlohmann::ordered_json;

struct RegisterPayload {
  std::string id;
  std::string name;
  std::vector<std::string> addresses;  // written as null when empty
  std::string public_addr;             // left out when empty
  // The devices this node has paired with; the server tells this node about a device only when
  // both have declared each other.
  std::vector<std::string> paired_devices;
  bool operator==(const RegisterPayload&) const = default;
};

struct PeerUpdatePayload {
  std::string id;
  std::string name;
  std::vector<std::string> addresses;
  std::string public_addr;
  std::string status;
};

struct PairingEvent {
  std::string device_id;
  std::string name;
  std::string public_key;
};

struct UnpairEventPayload {
  std::string unpaired_by_id;
  std::string unpaired_by_name;
};

struct RelayDataPayload {
  std::string session_id;
  std::string data;  // base64
};
struct RelayClosePayload {
  std::string session_id;
};
struct RelayErrorPayload {
  std::string session_id;
  std::string error;
};
struct RelayConnectedPayload {
  std::string session_id;
  std::string peer_id;
  std::string peer_name;
};

struct ConnectionRequestPayload {
  std::string requester_id;
  std::string requester_name;
  std::string request_id;
  std::string target_peer_id;
  std::vector<std::string> addresses;
  std::string public_addr;  // always written
};
struct ConnectionResponsePayload {
  std::string request_id;
  std::string requester_id;
  bool accepted = false;
  std::string error;  // left out when empty
};

// The envelope's compact text.
std::string EncodeMessage(const std::string& type, const Json& payload);

Json ToJson(const RegisterPayload& p);
Json ToJson(const ConnectionRequestPayload& p);
Json ToJson(const ConnectionResponsePayload& p);

// Readers of a server payload; anything that is not an object gives empty members.
PeerUpdatePayload ReadPeerUpdate(const nlohmann::json& j);
// The entries of an all_peers payload.
std::vector<PeerUpdatePayload> ReadAllPeers(const nlohmann::json& j);
PairingEvent ReadPairingEvent(const nlohmann::json& j);
UnpairEventPayload ReadUnpairEvent(const nlohmann::json& j);
RelayDataPayload ReadRelayData(const nlohmann::json& j);
RelayClosePayload ReadRelayClose(const nlohmann::json& j);
RelayErrorPayload ReadRelayError(const nlohmann::json& j);
RelayConnectedPayload ReadRelayConnected(const nlohmann::json& j);
ConnectionRequestPayload ReadConnectionRequest(const nlohmann::json& j);
ConnectionResponsePayload ReadConnectionResponse(const nlohmann::json& j);

// The member `key` when it is text; nullopt otherwise.
std::optional<std::string> TextMember(const nlohmann::json& j, const char* key);

}  // namespace lorvane::discovery
