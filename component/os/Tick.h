#pragma once
#include <cstdint>

namespace pelcomm::os {

// A monotonic millisecond counter that wraps like the platform's tick count.
std::uint32_t GetTickCount();

}  // namespace pelcomm::os
