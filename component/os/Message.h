#pragma once
#include <cstdint>
#include <functional>

namespace pelcomm::os {

// The first message number free for a program's own messages.
inline constexpr unsigned WM_USER = 0x0400;

// One posted message: number and two parameters.
struct TMessage {
  unsigned Msg = 0;
  std::uintptr_t WParam = 0;
  std::uintptr_t LParam = 0;
};

// Frees what a message that will never be delivered carries.
using TReleaseProc = std::function<void(const TMessage&)>;

}  // namespace pelcomm::os
