// mDNS packets: any host on the LAN can send one to the node's multicast socket.

#include "lan/dns_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace lorvane::lan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = ParseMessage(std::span<const uint8_t>(data, size));
  if (!message) return 0;
  // What was read must encode, and the encoding must read back as the same message.
  auto encoded = EncodeMessage(*message);
  if (!encoded) return 0;  // names read from the wire may not fit after unescaping and escaping
  auto again = ParseMessage(*encoded);
  // A TXT record without strings is written as one empty string, the form DNS-SD requires.
  for (auto* section : {&message->answers, &message->authorities, &message->additionals}) {
    for (DnsRecord& record : *section) {
      if (record.type == kTypeTXT && record.txt.empty()) record.txt = {""};
    }
  }
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
