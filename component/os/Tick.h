#pragma once
#include <cstdint>

namespace pelcomm::os {

// The monotonic clock, for deadlines and intervals.
std::int64_t MonotonicMs() noexcept;
std::int64_t MonotonicUs() noexcept;  // where rounding to ms would end a wait short

// A monotonic millisecond counter that wraps like the platform's tick count.
std::uint32_t GetTickCount();

}  // namespace pelcomm::os
