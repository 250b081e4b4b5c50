// No <termios.h> here: <asm/termbits.h> defines its own struct termios.
#include "LineSnapshot.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace pelcomm::os {

static_assert(sizeof(termios2) <= sizeof(TLineSnapshot::State), "State must hold a termios2");
static_assert(alignof(termios2) <= 8, "State is aligned for 8");

TStatus SaveLine(int fd, TLineSnapshot& snapshot) {
  termios2 t{};
  // Set anew by each call, so a failed read also disowns an earlier snapshot and RestoreLine then
  // does nothing.
  snapshot.Taken = ::ioctl(fd, TCGETS2, &t) == 0;
  if (!snapshot.Taken) return LastError("TCGETS2");
  std::memcpy(snapshot.State, &t, sizeof t);
  return {};
}

TStatus RestoreLine(int fd, const TLineSnapshot& snapshot) {
  if (!snapshot.Taken) return {};
  termios2 t;
  // State is raw bytes, so it is copied, not cast.
  std::memcpy(&t, snapshot.State, sizeof t);
  // TCSETS2 takes effect at once, without waiting for queued output to drain.
  if (Retry([&] { return ::ioctl(fd, TCSETS2, &t); }) != 0) return LastError("TCSETS2");
  return {};
}

}  // namespace pelcomm::os
