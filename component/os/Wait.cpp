/*
 * Waits on up to eight descriptors with ppoll. The millisecond and deadline forms convert their
 * time and hand over to WaitForObjectsUs, which writes the Results only when something is ready.
 */
#include "Wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>

#include "Error.h"
#include "Tick.h"

namespace pelcomm::os {

TResult<int> WaitForObjects(TWaitItem* items, std::size_t count, int timeoutMs) {
  return WaitForObjectsUs(items, count, timeoutMs < 0 ? -1 : static_cast<long long>(timeoutMs) * 1000);
}

TResult<int> WaitUntil(TWaitItem* items, std::size_t count, std::int64_t deadlineMs) {
  const std::int64_t left = deadlineMs - MonotonicMs();
  // A passed deadline returns without polling, so a descriptor already ready goes unreported.
  if (left <= 0) return WAIT_TIMEOUT;
  return WaitForObjectsUs(items, count, left * 1000);
}

TResult<int> WaitForObjectsUs(TWaitItem* items, std::size_t count, long long timeoutUs) {
  constexpr std::size_t Max = 8;
  if (count > Max) return TError{EINVAL, "WaitForObjects"};
  pollfd fds[Max];
  for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{items[i].Fd, items[i].Events, 0};

  // A wait that a signal interrupts goes on for what is left of its time.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::microseconds(timeoutUs < 0 ? 0 : timeoutUs);
  auto wait = [&] {
    if (timeoutUs < 0) return ::ppoll(fds, count, nullptr, nullptr);
    // Rounded up, so 300 ns left sleeps 1 us instead of ending early; past the deadline, ppoll
    // gets 0 and only checks.
    auto us = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    long long left = us > 0 ? us : 0;
    timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    return ::ppoll(fds, count, &ts, nullptr);
  };
  int r = Retry(wait);
  if (r < 0) return LastError("ppoll");
  if (r == 0) return WAIT_TIMEOUT;
  // WAIT_TIMEOUT is negative, so first < 0 means none found yet; the loop runs on to fill every
  // Result.
  int first = WAIT_TIMEOUT;
  for (std::size_t i = 0; i < count; ++i) {
    items[i].Result = fds[i].revents;
    if (first < 0 && fds[i].revents) first = static_cast<int>(i);
  }
  return first;
}

}  // namespace pelcomm::os
