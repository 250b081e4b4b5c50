#pragma once
// The line as the kernel holds it (termios2), which <termios.h> cannot show:
// rates without a B constant, and the whole state to compare before and after.
#include <array>
#include <ostream>

namespace ostest {

struct TKernelRate {
  unsigned In = 0, Out = 0;
  bool Other = false;  // CBAUD is BOTHER
};
bool ReadKernelRate(int fd, TKernelRate& rate);
// Sets both directions to any rate through BOTHER.
bool WriteKernelRate(int fd, unsigned rate);

struct TKernelLine {
  unsigned Iflag = 0, Oflag = 0, Cflag = 0, Lflag = 0, In = 0, Out = 0;
  std::array<unsigned char, 19> Cc{};
  bool operator==(const TKernelLine&) const = default;
};
bool ReadKernelLine(int fd, TKernelLine& line);
std::ostream& operator<<(std::ostream& out, const TKernelLine& line);

}  // namespace ostest
