#pragma once
// Byte size, parity and stop bits to and from termios flags. Apart from
// SerialDevice.cpp so they can be checked without a real port: a
// pseudo-terminal forces CS8 and drops PARENB whatever it is given.
#include <termios.h>

#include "CommState.h"

namespace pelcomm::os {

// False, leaving t untouched, for a code out of range.
bool SetFraming(termios& t, unsigned byteSize, unsigned parity, unsigned stopBits);
// ByteSize, Parity and StopBits of state from t.
void ReadFraming(const termios& t, TCommState& state);

}  // namespace pelcomm::os
