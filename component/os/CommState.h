#pragma once
// The line settings as the component names them: the four it sets, and the
// device's own state kept beside them as read.

namespace pelcomm::os {

// Parity and stop-bit codes.
inline constexpr unsigned NOPARITY = 0;
inline constexpr unsigned ODDPARITY = 1;
inline constexpr unsigned EVENPARITY = 2;
inline constexpr unsigned MARKPARITY = 3;
inline constexpr unsigned SPACEPARITY = 4;
inline constexpr unsigned ONESTOPBIT = 0;
inline constexpr unsigned ONE5STOPBITS = 1;
inline constexpr unsigned TWOSTOPBITS = 2;

// The device's line settings as read, and the four the component sets.
struct TCommState {
  unsigned BaudRate = 0;
  unsigned ByteSize = 8;
  unsigned Parity = 0;    // NOPARITY ..
  unsigned StopBits = 0;  // ONESTOPBIT ..
  alignas(8) unsigned char Saved[64];  // the device's termios, kept as read
};

}  // namespace pelcomm::os
