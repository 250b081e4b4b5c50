#pragma once
// The component's settings, their line parameters, and the private messages.
#include <cstdint>

namespace pelcomm {

enum class TvCommPort : std::uint8_t { Com1, Com2, Com3, Com4 };
enum class TvParity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class TvDataBits : std::uint8_t { _4, _5, _6, _7, _8 };
enum class TvStopBits : std::uint8_t { _1, _1_5, _2 };
enum class TvBaudRate : std::uint8_t {
  ____110, ____300, ____600, ___1200, ___2400, ___4800, ___9600,
  __14400, __19200, __38400, __56000, _128000, _256000
};

inline constexpr unsigned BaudRates[] = {110,   300,   600,   1200,  2400,   4800,  9600,
                                         14400, 19200, 38400, 56000, 128000, 256000};
inline constexpr const char* CommPortNames[] = {"COM1", "COM2", "COM3", "COM4"};

constexpr unsigned RateOf(TvBaudRate b) { return BaudRates[static_cast<unsigned>(b)]; }
constexpr unsigned ByteSizeOf(TvDataBits d) { return 4u + static_cast<unsigned>(d); }
constexpr unsigned ParityCodeOf(TvParity p) { return static_cast<unsigned>(p); }
constexpr unsigned StopBitsCodeOf(TvStopBits s) { return static_cast<unsigned>(s); }
constexpr const char* DeviceNameOf(TvCommPort p) { return CommPortNames[static_cast<unsigned>(p)]; }

// The platform's message numbering: WM_USER + offset. The two 1025s go to
// different queues (window and write thread) and so never meet.
inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned COMM_MSG_DATA = WM_USER + 1;
inline constexpr unsigned COMM_MSG_HANGUP = WM_USER + 2;
inline constexpr unsigned COMM_MSG_WRITE = WM_USER + 1;

// Error word bits, as the platform's ClearCommError reports them.
inline constexpr unsigned CE_RXOVER = 0x0001;
inline constexpr unsigned CE_OVERRUN = 0x0002;
inline constexpr unsigned CE_RXPARITY = 0x0004;
inline constexpr unsigned CE_FRAME = 0x0008;
inline constexpr unsigned CE_BREAK = 0x0010;

inline constexpr unsigned EV_ERR = 0x0080;

// Receive worker's input buffer, and the read interval after which a
// partly filled block is complete.
inline constexpr unsigned ReadBufferSize = 2048;
inline constexpr int ReadIntervalTimeout = 250;

}  // namespace pelcomm
