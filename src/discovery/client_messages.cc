/*
 * Converts between the client's payload structs and the JSON that travels to and from the server.
 * On the way out, ToJson builds the payload object and EncodeMessage wraps it in the envelope and
 * turns it into text. On the way in, the Read functions take an already parsed payload and pull
 * out members through Text, Bool and TextList, which check the JSON type before reading. A
 * malformed payload therefore gives default values instead of an exception, and callers have to
 * check for empty ids themselves.
 */
#include "discovery/client_messages.h"

namespace lorvane::discovery {
namespace {

std::string Text(const nlohmann::json& j, const char* key) {
  return TextMember(j, key).value_or("");
}

bool Bool(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Items that are not strings are skipped, so ["a", 5, "b"] gives {"a", "b"} and positions may
// shift.
std::vector<std::string> TextList(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

Json ListOrNull(const std::vector<std::string>& items) {
  return items.empty() ? Json(nullptr) : Json(items);
}

}  // namespace

std::optional<std::string> TextMember(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string EncodeMessage(const std::string& type, const Json& payload) {
  Json message = Json::object();
  message["type"] = type;
  message["payload"] = payload;
  // The replace handler turns invalid UTF-8, for example in a device name, into U+FFFD; the
  // default handler would throw here.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ToJson(const RegisterPayload& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["addresses"] = ListOrNull(p.addresses);
  if (!p.public_addr.empty()) j["publicAddr"] = p.public_addr;
  // Unlike addresses, an empty list is written as [] and not as null.
  j["pairedDevices"] = p.paired_devices;
  return j;
}

Json ToJson(const ConnectionRequestPayload& p) {
  Json j = Json::object();
  j["requesterId"] = p.requester_id;
  j["requesterName"] = p.requester_name;
  j["requestId"] = p.request_id;
  j["targetPeerId"] = p.target_peer_id;
  j["addresses"] = ListOrNull(p.addresses);
  j["publicAddr"] = p.public_addr;
  return j;
}

Json ToJson(const ConnectionResponsePayload& p) {
  Json j = Json::object();
  j["requestId"] = p.request_id;
  j["requesterId"] = p.requester_id;
  j["accepted"] = p.accepted;
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

// The braces fill the struct by position, so the order here must follow the field order in the
// header; two swapped strings would still compile.
PeerUpdatePayload ReadPeerUpdate(const nlohmann::json& j) {
  return {Text(j, "id"), Text(j, "name"), TextList(j, "addresses"), Text(j, "publicAddr"),
          Text(j, "status")};
}

std::vector<PeerUpdatePayload> ReadAllPeers(const nlohmann::json& j) {
  std::vector<PeerUpdatePayload> out;
  if (!j.is_object()) return out;
  auto peers = j.find("peers");
  if (peers == j.end() || !peers->is_object()) return out;
  // The map key is not used: a record's id comes from the entry's own "id" member. An entry that
  // is not an object still adds a record with empty members.
  for (const auto& [id, entry] : peers->items()) out.push_back(ReadPeerUpdate(entry));
  return out;
}

PairingEvent ReadPairingEvent(const nlohmann::json& j) {
  return {Text(j, "deviceId"), Text(j, "name"), Text(j, "publicKey")};
}

UnpairEventPayload ReadUnpairEvent(const nlohmann::json& j) {
  return {Text(j, "unpairedById"), Text(j, "unpairedByName")};
}

RelayDataPayload ReadRelayData(const nlohmann::json& j) {
  return {Text(j, "sessionId"), Text(j, "data")};
}

RelayClosePayload ReadRelayClose(const nlohmann::json& j) { return {Text(j, "sessionId")}; }

RelayErrorPayload ReadRelayError(const nlohmann::json& j) {
  return {Text(j, "sessionId"), Text(j, "error")};
}

RelayConnectedPayload ReadRelayConnected(const nlohmann::json& j) {
  return {Text(j, "sessionId"), Text(j, "peerId"), Text(j, "peerName")};
}

ConnectionRequestPayload ReadConnectionRequest(const nlohmann::json& j) {
  return {Text(j, "requesterId"),  Text(j, "requesterName"), Text(j, "requestId"),
          Text(j, "targetPeerId"), TextList(j, "addresses"), Text(j, "publicAddr")};
}

ConnectionResponsePayload ReadConnectionResponse(const nlohmann::json& j) {
  return {Text(j, "requestId"), Text(j, "requesterId"), Bool(j, "accepted"), Text(j, "error")};
}

}  // namespace lorvane::discovery
