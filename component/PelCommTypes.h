#pragma once
// How each setting becomes a line parameter, the private messages, and the
// receive worker's sizes.
#include <cstdint>

#include "PelComm32.h"
#include "os/Message.h"
#include "os/SerialDevice.h"

namespace pelcomm {

inline constexpr unsigned ParityCodes[] = {os::NOPARITY, os::ODDPARITY, os::EVENPARITY, os::MARKPARITY,
                                           os::SPACEPARITY};
inline constexpr unsigned StopBitsCodes[] = {os::ONESTOPBIT, os::ONE5STOPBITS, os::TWOSTOPBITS};

constexpr unsigned ParityCodeOf(TvParity p) { return ParityCodes[static_cast<unsigned>(p)]; }
constexpr unsigned StopBitsCodeOf(TvStopBits s) { return StopBitsCodes[static_cast<unsigned>(s)]; }

// The two 1025s go to different queues (window and write thread) and so
// never meet.
inline constexpr unsigned COMM_MSG_DATA = os::WM_USER + 1;
inline constexpr unsigned COMM_MSG_HANGUP = os::WM_USER + 2;
inline constexpr unsigned COMM_MSG_WRITE = os::WM_USER + 1;

// Receive worker's input buffer, and the read interval after which a
// partly filled block is complete.
inline constexpr unsigned ReadBufferSize = 2048;
inline constexpr int ReadIntervalTimeout = 250;

}  // namespace pelcomm
