#pragma once
// Waits on several objects at once, the lowest index winning.
#include <cstddef>
#include <cstdint>

#include "Error.h"

namespace pelcomm::os {

inline constexpr int WAIT_TIMEOUT = -2;
inline constexpr int INFINITE = -1;

enum : short { WaitReadable = 0x001 /*POLLIN*/, WaitWritable = 0x004 /*POLLOUT*/ };

struct TWaitItem {
  int Fd;
  short Events;   // WaitReadable / WaitWritable
  short Result;   // what happened, poll's revents
};

// Index of the first item that is ready, or WAIT_TIMEOUT; an error when the
// wait itself failed. A hang-up or error on a descriptor counts as ready.
TResult<int> WaitForObjects(TWaitItem* items, std::size_t count, int timeoutMs);
// The same to the microsecond (timeoutUs < 0: no limit).
TResult<int> WaitForObjectsUs(TWaitItem* items, std::size_t count, long long timeoutUs);
// The same until a deadline on MonotonicMs: WAIT_TIMEOUT once it has passed.
TResult<int> WaitUntil(TWaitItem* items, std::size_t count, std::int64_t deadlineMs);

}  // namespace pelcomm::os
