#pragma once

// Relay data frames without a JSON document. A relay frame carries one base64 text of up to a
// few hundred KiB, and a relaying server handles nothing else as often: building a document for
// it and writing it out again costs more than the rest of the relay path together.

#include <optional>
#include <string>
#include <string_view>

namespace lorvane::discovery {

struct RelayFrame {
  std::string_view session_id;
  std::string_view data;
};

// Reads {"type":"relay_data","payload":{"sessionId":"...","data":"..."}} with the keys in any
// order and white space anywhere JSON allows it. Only the plain form is taken: a session id of
// printable ASCII without quotes or backslashes, data of the base64 alphabet, no other keys, no
// escapes. Anything else gives nullopt and goes the general way.
std::optional<RelayFrame> ReadRelayFrame(std::string_view text);

// The relay_data message for a session id and data that ReadRelayFrame would take.
std::string RelayFrameText(std::string_view session_id, std::string_view data);

}  // namespace lorvane::discovery
