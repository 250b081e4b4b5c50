#include "Wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace pelcomm::os {

int WaitForObjects(TWaitItem* items, std::size_t count, int timeoutMs) {
  constexpr std::size_t Max = 8;
  if (count > Max) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  pollfd fds[Max];
  for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{items[i].Fd, items[i].Events, 0};

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int left = timeoutMs;
  for (;;) {
    int r = ::poll(fds, count, left);
    if (r > 0) break;
    if (r == 0) return WAIT_TIMEOUT;
    if (errno != EINTR) return WAIT_FAILED;
    if (timeoutMs >= 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = ms > 0 ? static_cast<int>(ms) : 0;
    }
  }
  int first = WAIT_TIMEOUT;
  for (std::size_t i = 0; i < count; ++i) {
    items[i].Result = fds[i].revents;
    if (first < 0 && fds[i].revents) first = static_cast<int>(i);
  }
  return first;
}

}  // namespace pelcomm::os
