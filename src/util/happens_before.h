#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace lorvane::util {

// Tells ThreadSanitizer about an ordering that a library it cannot see into provides: the RPC
// library as Debian ships it is not built with it, so an object of ours that it hands to one of
// its own threads arrives there without the ordering its internal locks give. Call
// HappensBefore(p) on the first thread after the last write, HappensAfter(p) on the other before
// the first access. Both do nothing in other builds.
inline void HappensBefore([[maybe_unused]] const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(p));
#endif
}

inline void HappensAfter([[maybe_unused]] const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(p));
#endif
}

}  // namespace lorvane::util
