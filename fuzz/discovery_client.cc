// Messages from the discovery server as the node's client reads them: the envelope, then the
// payload read by the reader its type names. Every reader is tried on every payload.

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/client_messages.h"

using namespace lorvane::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(data, data + size);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (!message.is_object()) return 0;
  (void)TextMember(message, "type");
  static const nlohmann::json kNull;
  auto found = message.find("payload");
  const nlohmann::json& payload = found == message.end() ? kNull : *found;

  (void)TextMember(payload, "challenge");
  (void)TextMember(payload, "udpToken");
  (void)ReadPeerUpdate(payload);
  (void)ReadAllPeers(payload);
  (void)ReadPairingEvent(payload);
  (void)ReadUnpairEvent(payload);
  (void)ReadRelayData(payload);
  (void)ReadRelayClose(payload);
  (void)ReadRelayError(payload);
  (void)ReadRelayConnected(payload);
  // What the node echoes back is written from what it read.
  (void)EncodeMessage("connection_request", ToJson(ReadConnectionRequest(payload)));
  (void)EncodeMessage("connection_response", ToJson(ReadConnectionResponse(payload)));
  return 0;
}
