#pragma once
// The serial device on Linux: a terminal device opened exclusively, in raw
// mode, with the line settings of the component. Handles are descriptors.
#include <cstddef>
#include <string>

#include "CommState.h"
#include "Error.h"

namespace pelcomm::os {

using THandle = int;  // 0 stays "no device" for the component; descriptors here are >= 3

inline constexpr const char* CommPortNames[] = {"COM1", "COM2", "COM3", "COM4"};

// "COM1" .. "COM4": PELCOMM_COM1 .. PELCOMM_COM4 when set (empty: no
// device, so the open fails), else /dev/ttyS0 .. /dev/ttyS3. A name may be
// a port on another machine, rfc2217://HOST:PORT or socket://HOST:PORT
// (see OpenDevice).
std::string ResolveDeviceName(const char* name);

// Opens for reading and writing, non-blocking, no controlling terminal,
// close-on-exec; takes flock(LOCK_EX | LOCK_NB), then TIOCEXCL. On any
// failure, the error, having closed what it opened. The descriptor is 3
// or above.
//
// Two terminals are never a card reader and are refused before anything on
// them is touched, with the reason as the error's Call: the calling
// process's own controlling terminal, by whatever name it is reached
// (/dev/tty, its /dev/pts/N), and the pseudo-terminal multiplexer, whose
// every open makes a new master. The error of a refusal is EPERM with the
// reason's text as its Call, and refused, when given, says which.
enum class TRefusal { None, OwnTerminal, PtyMultiplexer };
TResult<THandle> OpenCommDevice(const std::string& path, TRefusal* refused = nullptr);
const char* RefusalText(TRefusal refusal);

// True when the handle is a terminal device.
bool IsCommDevice(THandle fd);

TStatus GetCommState(THandle fd, TCommState& state);
// Raw mode, CREAD | CLOCAL, VMIN 1 / VTIME 0, the four settings, and
// INPCK | PARMRK where LineCanHaveErrors; XON/XOFF off, RTS/CTS as the
// device had it. Odd rates via termios2.
TStatus SetCommState(THandle fd, const TCommState& state);

// False for a pseudo-terminal's slave, which can never see a break, a parity
// or a framing error; true for UARTs, USB adapters and whatever is not
// known to be free of them.
bool LineCanHaveErrors(THandle fd);
// Whether what is read from the device carries the tty layer's in-band
// marks: false only for a terminal set without PARMRK. Anything that is no
// terminal is taken to carry them.
bool LineDeliversMarks(THandle fd);
// Whether the line checks parity (PARENB with INPCK): only then can a
// marked byte be a parity error.
bool LineChecksParity(THandle fd);

inline constexpr unsigned PURGE_TXABORT = 0x0001;
inline constexpr unsigned PURGE_RXABORT = 0x0002;
inline constexpr unsigned PURGE_TXCLEAR = 0x0004;
inline constexpr unsigned PURGE_RXCLEAR = 0x0008;
TStatus PurgeComm(THandle fd, unsigned flags);

// TIOCNXCL, then close (which drops the flock).
void CloseCommDevice(THandle fd);

// Gives the device up while a thread that would not stop may still use fd:
// the descriptor is pointed at /dev/null, so its number never names a file
// opened later, and the device is let go with it. An error, the device
// still held, when that cannot be done. The number itself is closed later,
// by CloseCommDevice.
TStatus RetireCommDevice(THandle fd);

// Non-blocking transfers: the bytes moved (0 from a read: hung up), or the
// error (EAGAIN: nothing now).
TResult<std::size_t> ReadComm(THandle fd, void* buffer, std::size_t count);
TResult<std::size_t> WriteComm(THandle fd, const void* buffer, std::size_t count);

// The driver's line-error counters (TIOCGICOUNT); false where it has none.
struct TLineCounters {
  int Frame = 0, Parity = 0, Overrun = 0, BufOverrun = 0, Brk = 0;
};
bool GetLineCounters(THandle fd, TLineCounters& counters);
// The error word bits (CE_*) for what the counters say happened between two snapshots.
unsigned CounterErrorBits(const TLineCounters& before, const TLineCounters& after);

}  // namespace pelcomm::os
