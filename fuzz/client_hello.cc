// The first bytes of a connection to the peer port, judged before any TLS code sees them.

#include "p2p/client_hello.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using lorvane::p2p::HelloVerdict;
using lorvane::p2p::InspectClientHello;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  HelloVerdict whole = InspectClientHello(bytes);
  // The listener judges the bytes each time more arrive: a verdict reached on a prefix must not
  // change once the rest has come.
  for (size_t cut : {size / 3, size / 2, size - size / 4}) {
    HelloVerdict early = InspectClientHello(bytes.first(cut));
    if (early != HelloVerdict::kNeedMore && early != whole) std::abort();
  }
  return 0;
}
