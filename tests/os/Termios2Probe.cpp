// No <termios.h>: it clashes with the kernel's termios headers.
#include "Termios2Probe.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace ostest {

bool ReadKernelRate(int fd, TKernelRate& rate) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  rate.In = t.c_ispeed;
  rate.Out = t.c_ospeed;
  rate.Other = (t.c_cflag & CBAUD) == BOTHER;
  return true;
}

}  // namespace ostest
