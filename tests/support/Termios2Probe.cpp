// No <termios.h>: it clashes with the kernel's termios headers.
#include "Termios2Probe.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace ostest {

// ReadKernelLine copies the kernel's whole c_cc into Cc, so a size difference would overrun the
// array or leave part of it unset.
static_assert(sizeof(termios2::c_cc) == sizeof(TKernelLine::Cc));

bool ReadKernelRate(int fd, TKernelRate& rate) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  rate.In = t.c_ispeed;
  rate.Out = t.c_ospeed;
  rate.Other = (t.c_cflag & CBAUD) == BOTHER;
  return true;
}

bool WriteKernelRate(int fd, unsigned rate) {
  termios2 t{};
  // Starts from the current state, so that everything but the rates is written back as it was.
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  // Both rate fields are cleared before BOTHER goes in, as bits of an old B code would otherwise
  // mix with it. The input field sits IBSHIFT bits higher.
  t.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = t.c_ospeed = rate;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

bool ReadKernelLine(int fd, TKernelLine& line) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  line.Iflag = t.c_iflag;
  line.Oflag = t.c_oflag;
  line.Cflag = t.c_cflag;
  line.Lflag = t.c_lflag;
  line.In = t.c_ispeed;
  line.Out = t.c_ospeed;
  std::copy(std::begin(t.c_cc), std::end(t.c_cc), line.Cc.begin());
  return true;
}

std::ostream& operator<<(std::ostream& out, const TKernelLine& line) {
  out << std::hex << "iflag " << line.Iflag << " oflag " << line.Oflag << " cflag " << line.Cflag << " lflag "
      << line.Lflag << std::dec << " rate " << line.In << "/" << line.Out << " cc";
  // The cast prints each control character as a number instead of a raw byte.
  for (unsigned char c : line.Cc) out << ' ' << unsigned(c);
  return out;
}

}  // namespace ostest
