#pragma once
// The device's whole line state as found at open, to be given back at close:
// a console or a line shared with other tools must not be left in raw mode
// at our rate. Kept as termios2, which alone holds a rate without a B
// constant.

#include "Error.h"

namespace pelcomm::os {

struct TLineSnapshot {
  bool Taken = false;
  alignas(8) unsigned char State[64];
};

// An error when the device has no line state to read.
TStatus SaveLine(int fd, TLineSnapshot& snapshot);
// Puts the saved state back; nothing to do when none was taken. A device
// that has gone refuses, and then there is nothing left to give back.
TStatus RestoreLine(int fd, const TLineSnapshot& snapshot);

}  // namespace pelcomm::os
