#pragma once
// How much memory the process holds, for checks that it does not grow
// with what comes in.
#include <unistd.h>

#include <cstdint>
#include <fstream>

// The sanitizers keep freed memory for a while (quarantine, their own
// tables), so under them the resident size shows more than what is held:
// their count of the heap in use is taken instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HELD_BYTES_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HELD_BYTES_SANITIZED 1
#endif
#endif

#ifdef HELD_BYTES_SANITIZED
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testsupport {

inline std::uint64_t HeldBytes() {
#ifdef HELD_BYTES_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace testsupport
