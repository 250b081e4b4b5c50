// No <termios.h> here: <asm/termbits.h> defines its own struct termios.
#include "CustomRate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace pelcomm::os {

bool SetCustomRate(int fd, unsigned rate) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

bool GetCustomRate(int fd, unsigned& rate) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  rate = t.c_ospeed;
  return true;
}

}  // namespace pelcomm::os
