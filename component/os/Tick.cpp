/*
 * Reads CLOCK_MONOTONIC, which setting the system time does not move, rounding down to whole
 * units.
 */
#include "Tick.h"

#include <time.h>

namespace pelcomm::os {

namespace {
timespec Now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}
}  // namespace

std::int64_t MonotonicMs() noexcept {
  const timespec ts = Now();
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t MonotonicUs() noexcept {
  const timespec ts = Now();
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The cast keeps the low 32 bits: 4294967296 ms, about 49.7 days, reads 0.
std::uint32_t GetTickCount() { return static_cast<std::uint32_t>(MonotonicMs()); }

}  // namespace pelcomm::os
