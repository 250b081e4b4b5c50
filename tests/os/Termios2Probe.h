#pragma once
// The rates as the kernel holds them (termios2), which <termios.h> cannot show.

namespace ostest {

struct TKernelRate {
  unsigned In = 0, Out = 0;
  bool Other = false;  // CBAUD is BOTHER
};
bool ReadKernelRate(int fd, TKernelRate& rate);

}  // namespace ostest
