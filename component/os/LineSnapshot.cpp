// No <termios.h> here: <asm/termbits.h> defines its own struct termios.
#include "LineSnapshot.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace pelcomm::os {

static_assert(sizeof(termios2) <= sizeof(TLineSnapshot::State), "State must hold a termios2");
static_assert(alignof(termios2) <= 8, "State is aligned for 8");

bool SaveLine(int fd, TLineSnapshot& snapshot) {
  termios2 t{};
  snapshot.Taken = ::ioctl(fd, TCGETS2, &t) == 0;
  if (snapshot.Taken) std::memcpy(snapshot.State, &t, sizeof t);
  return snapshot.Taken;
}

bool RestoreLine(int fd, const TLineSnapshot& snapshot) {
  if (!snapshot.Taken) return true;
  termios2 t;
  std::memcpy(&t, snapshot.State, sizeof t);
  int r;
  do r = ::ioctl(fd, TCSETS2, &t);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace pelcomm::os
