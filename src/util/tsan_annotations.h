#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

// From the sanitizers' system call hooks (linux_syscall_hooks.h, which g++ does not install).
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

// Tells ThreadSanitizer what a library it cannot see into does. The RPC library as Debian ships
// it is not built with ThreadSanitizer: it sees neither the ordering its internal locks give nor
// what it does with a file descriptor. Each call does nothing in other builds.
namespace lorvane::util {

// An object of ours that the library hands to one of its own threads: call HappensBefore(p) on
// the first thread after the last write, HappensAfter(p) on the other before the first access.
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

// A descriptor of ours that the library takes over and closes later, out of sight: from here on
// ThreadSanitizer counts it as closed. Otherwise a later descriptor with the same number, made by
// a call it does not follow (opendir, openat2 through syscall), looks to it as if it raced with
// the thread that made this one.
inline void HandedOverDescriptor([[maybe_unused]] int fd) {
#if defined(__SANITIZE_THREAD__)
  __sanitizer_syscall_pre_impl_close(fd);
#endif
}

}  // namespace lorvane::util
