// No <termios.h> here: <asm/termbits.h> defines its own struct termios.
#include "CustomRate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace pelcomm::os {

TStatus SetCustomRate(int fd, unsigned rate) {
  termios2 t{};
  // Read first, so that the flags other than the rate go back unchanged.
  if (::ioctl(fd, TCGETS2, &t) != 0) return LastError("TCGETS2");
  // Clears the output and the input rate code, since old bits left beside BOTHER would name
  // another rate.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  if (Retry([&] { return ::ioctl(fd, TCSETS2, &t); }) != 0) return LastError("TCSETS2");
  return {};
}

TResult<unsigned> GetCustomRate(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return LastError("TCGETS2");
  return static_cast<unsigned>(t.c_ospeed);
}

}  // namespace pelcomm::os
