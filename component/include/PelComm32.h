#pragma once
// PelComm32: a non-visual serial-port component for Qt programs. It opens
// one port exclusively, keeps a read and a line-error wait outstanding on a
// receive worker, writes on a transmit worker, and hands every block it
// receives to the program on the thread that owns it.
//
// Contract
//
// Threads. Create the component, call its members and destroy it on one
// thread that runs a Qt event loop (the GUI thread; a QCoreApplication is
// enough). OnReceiveData and OnRequestHangup run on that thread, from its
// event loop: never on a worker, and never in the middle of a member call
// except inside SendData's wait, which keeps dispatching events.
//
// What a handler may call. ClosePort; SendData, whose wait then runs nested
// and may deliver further blocks to the handlers in order; OpenPort after a
// ClosePort. A handler may destroy the component only with deleteLater():
// the delivery that called it is still on the stack.
//
// Failures.
// - OpenPort raises ECommsError with one of the Msg... texts below when the
//   port is already open, the device cannot be opened or is no terminal, or
//   a worker cannot be started (the port then stays open until ClosePort).
//   It returns false, holding nothing, when the stop signal cannot be made.
// - SendData returns false when the port is not open or the block cannot
//   be handed to the transmit worker; it then does not wait. The worker's
//   queue holds at most 10000 blocks and 16 MiB: a send past that (a peer
//   that does not read, flow control holding the line) is refused so, and
//   nothing of its block is sent.
// - ClosePort and the destructor never fail, and need no memory: no
//   exception leaves them, nor a worker. A closed port is a no-op. A
//   worker still running 10 s after the stop is let go (it frees what it
//   holds when it ends) and the device is released all the same.
// - A worker that fails (the device vanished, a read or write error) stops
//   and the component calls OnRequestHangup once per open session. The port
//   stays open until ClosePort; a hang-up still waiting when the port
//   closes is dropped, never delivered to the next session.
// - Line errors (framing, parity, overrun, break) are no failures: each
//   arrives as a text block ("Comm Event: ...") through OnReceiveData.
//
// Settings. The fields are read by OpenPort: a change while the port is
// open takes effect at the next OpenPort. The lines are binary: software
// flow control is off, hardware flow control stays as the device had it,
// and the line is given back as found at ClosePort.
//
// Blocks. The Buffer handed to OnReceiveData holds BufferLength bytes and
// one 0 byte after them. It is released as soon as the handler returns:
// copy what you keep. About 4 MiB (or 10000 blocks) wait for the handler
// at most: the bound is looked at before each read and each line-error
// wait, so one read's blocks and the texts and hang-ups posted with them
// may go past it. A line-error text counts against the bound as a block
// does; a hang-up is never held back. At the bound the component reads
// no more until the handler has taken half, so the line's own flow control
// holds the sender back (a pseudo-terminal's writer waits, RTS/CTS where it
// is on, a remote port's server by TCP's window); bytes a UART's driver
// then drops are counted as an overrun of the receive buffer (CE_RXOVER)
// in the text block of the read after the pause. No byte is dropped by the
// component. What the line does during a pause (an error, a hang-up) is
// seen after the blocks before it, as it would be without one. Nothing
// waiting when ClosePort is called is delivered: a handler never gets a
// block of a port it has closed.
//
// Devices. Device, when set, names the device; otherwise Com1 .. Com4 open the device named by PELCOMM_COM1 ..
// PELCOMM_COM4 when set (set but empty: no device, the open fails), else
// the system's first four serial ports. A name may also be a port on
// another machine: rfc2217://HOST:PORT or socket://HOST:PORT. Never a
// card reader, and refused as a device that cannot be opened: the calling
// process's own controlling terminal (/dev/tty, or its own name) and the
// pseudo-terminal multiplexer (/dev/ptmx).
//
// Trace. SetTraceFile switches a diagnostic trace on; constructing a
// component switches it off again, so set it afterwards. It never waits
// for the file (a FIFO may have no reader, or a full one): a line it
// cannot take at once is dropped, and standard error is told how many.
// Neither the trace nor the component's own lines on standard error raise
// SIGPIPE in any thread.
//
// Debugger output. The component's own lines for whoever runs the program
// go to standard error, one whole line each: "Time to Exit" from the
// receive worker when a ClosePort stops it, and the trace's reports
// ("trace: ..."). They never wait for standard error: a line it cannot
// take at once (a full pipe, a reader that has gone) is dropped.
// SetDebugOutput sends them to a function of the program's instead, or
// nowhere; StandardErrorDebugOutput is the default, to go back to. The
// function is called on the thread that has the line, a worker included,
// one line at a time, without the newline; it must return soon and must
// neither call SetDebugOutput nor wait for the GUI thread (ClosePort waits
// for the worker that is saying "Time to Exit"). What it throws is dropped
// with its line. Once SetDebugOutput returns, the function it replaced is
// no longer called.
//
// Version. PELCOMM32_VERSION ("MAJOR.MINOR.PATCH") and its three numbers,
// PELCOMM32_VERSION_MAJOR .. _PATCH, are those of the library this header
// came with; the shared library's SONAME changes with MAJOR.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "PelComm32Version.h"

#define PELCOMM32_API __attribute__((visibility("default")))

namespace pelcomm {

// Settings; the ordinals are fixed.
enum class TvCommPort : std::uint8_t { Com1, Com2, Com3, Com4 };
enum class TvParity : std::uint8_t { None, Odd, Even, Mark, Space };
enum class TvDataBits : std::uint8_t { _4, _5, _6, _7, _8 };
enum class TvStopBits : std::uint8_t { _1, _1_5, _2 };
enum class TvBaudRate : std::uint8_t {
  ____110, ____300, ____600, ___1200, ___2400, ___4800, ___9600,
  __14400, __19200, __38400, __56000, _128000, _256000
};
// Bits per second of each TvBaudRate, by ordinal.
inline constexpr unsigned BaudRates[] = {110,   300,   600,   1200,  2400,   4800,  9600,
                                         14400, 19200, 38400, 56000, 128000, 256000};
constexpr unsigned RateOf(TvBaudRate b) { return BaudRates[static_cast<unsigned>(b)]; }
constexpr unsigned ByteSizeOf(TvDataBits d) { return 4u + static_cast<unsigned>(d); }
// "COM1" .. "COM4".
PELCOMM32_API const char* DeviceNameOf(TvCommPort p);

// Why a device name can never be opened, for a person: a remote URL
// (rfc2217://, socket://, in any case) that is malformed gives a text that
// names the bad part ("port \"0\" is not a number from 1 to 65535"); any
// other name gives "" (whether it opens is the open's business).
PELCOMM32_API std::string DeviceNameProblem(const std::string& Name);

// Raised by OpenPort. what() is one of the Msg... texts below; a failed
// open also says why, as a value a program can show or test.
class PELCOMM32_API ECommsError : public std::runtime_error {
 public:
  explicit ECommsError(const std::string& message) : std::runtime_error(message) {}
  ECommsError(const std::string& message, int errorCode, const std::string& reason, const std::string& device)
      : std::runtime_error(message), ErrorCode(errorCode), Reason(reason), Device(device) {}
  // errno of the call that failed (ENOENT, EACCES, EBUSY, EWOULDBLOCK for a
  // lock held elsewhere, ECONNREFUSED from a remote server...); 0 when
  // there was none (not a terminal, a refused terminal).
  int ErrorCode = 0;
  // A short text for a person: "no such device", "busy: another program
  // has it open", "no permission: ...", the remote server's refusal.
  std::string Reason;
  // The device or URL the open was for, as resolved.
  std::string Device;
};

inline constexpr const char* MsgAlreadyOpen = "Already have a comm file open";
inline constexpr const char* MsgErrorOpening = "Error opening com port";
inline constexpr const char* MsgNotCommHandle = "File handle is not a comm handle. ";
inline constexpr const char* MsgNoReadThread = "Unable to create Read thread";
inline constexpr const char* MsgNoWriteThread = "Unable to create Write thread";

// A line's four settings, as asked of it or as it runs them.
struct TLineSettings {
  std::uint32_t BitsPerSecond = 9600;
  TvDataBits DataBits = TvDataBits::_8;
  TvParity Parity = TvParity::None;
  TvStopBits StopBits = TvStopBits::_1;
};

// Where the line's settings live: a terminal here, an rfc2217:// server
// that answers each one, a socket:// server that is told none.
enum class TLineKind : std::uint8_t { Closed, Terminal, ComPortServer, RawTcpServer };

// What the line runs, read back after OpenPort applied the settings: the
// terminal's own settings on a local line, the server's answers over
// rfc2217://. A setting the line did not tell (a server that left it
// unanswered; everything over socket://) is not known: the line keeps the
// server's for it. Nothing is known while the port is closed.
struct TLineReadBack {
  TLineKind Kind = TLineKind::Closed;
  TLineSettings Runs;
  bool RateKnown = false, DataBitsKnown = false, ParityKnown = false, StopBitsKnown = false;
};

// "9600 8N1", as people write a line's settings; 1.5 stop bits are "1.5",
// mark and space parity "M" and "S".
PELCOMM32_API std::string LineSettingsText(const TLineSettings& Line);
// One sentence for a person when the line does not run what was asked,
// "" when it does: "the line runs 9600 8N1, not the 9600 7E1 asked: the
// device kept 8 data bits and no parity". A setting not known shows as "?"
// and is named; over socket:// the sentence is always there, as nothing
// was set. Note, when not empty, is a sentence of the program's own about
// the line (an adapter that makes another rate than its driver reads
// back): it follows the difference after "; ", or stands alone.
PELCOMM32_API std::string LineDifference(const TLineSettings& Asked, const TLineReadBack& Line,
                                         const std::string& Note = {});

using TObject = QObject;
// A block of bytes (or a line-error text) arrived. No sender.
using TReceiveDataEvent = std::function<void(const void* Buffer, std::uint16_t BufferLength)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;

class TPelComm32Private;

class PELCOMM32_API TPelComm32 : public QObject {
 public:
  explicit TPelComm32(QObject* Owner = nullptr);
  ~TPelComm32() override;

  TvCommPort CommPort = TvCommPort::Com1;
  TvBaudRate BaudRate = TvBaudRate::____110;
  TvParity Parity = TvParity::None;
  TvDataBits DataBits = TvDataBits::_4;
  TvStopBits StopBits = TvStopBits::_1;
  // The device for the next OpenPort without the environment: a path
  // (/dev/ttyUSB0, a /dev/serial/by-id/ name) or rfc2217://HOST:PORT,
  // socket://HOST:PORT. Empty: CommPort's device.
  std::string Device;
  // Any rate the driver takes, in bits per second; when not 0 it overrides
  // BaudRate (whose ordinals keep their meaning).
  std::uint32_t BitsPerSecond = 0;
  std::int32_t ReceDelay = 0;  // ms SendData keeps dispatching events before it returns
  TReceiveDataEvent OnReceiveData;
  TNotifyEvent OnRequestHangup;  // the sender is the component

  bool OpenPort();
  void ClosePort();
  // Hands the bytes to the transmit worker, then keeps the thread's events
  // flowing for ReceDelay ms, so a reply has normally been handled by then.
  bool SendData(const void* Buffer, std::uint16_t Length);

  bool IsOpen() const;
  // The rate the line runs at, as the driver reports it after OpenPort set
  // it (over rfc2217://, as the server answered it); 0 when the port is not
  // open. A driver that does not take the rate asked for shows here (and
  // in the trace) what it runs at instead. A line that does not tell its
  // rate (socket://, a server that left it unanswered) gives the rate asked.
  std::uint32_t ActualBaudRate() const;
  // The settings the last OpenPort asked for (BitsPerSecond, else
  // BaudRate's rate), and what the line runs after it, read back (see
  // TLineReadBack). Where the two differ the open goes on all the same, as
  // it always has, and the trace says how in one sentence (LineDifference).
  TLineSettings AskedLine() const;
  TLineReadBack ActualLine() const;
  // The device the next OpenPort goes to: Device, else what CommPort names
  // (PELCOMM_COMn when set, else /dev/ttySn), resolved as the open does.
  std::string DeviceToOpen() const;

 private:
  friend class TPelComm32Private;
  std::unique_ptr<TPelComm32Private> D;
};

// Appends one line per event to the file at path; an empty path switches
// the trace off. Lines from every thread are written whole.
PELCOMM32_API void SetTraceFile(const std::string& path);

// Where the debugger output goes (see the contract above): Output for
// each line, or nowhere when Output is empty.
using TDebugOutput = std::function<void(const char* Line)>;
PELCOMM32_API void SetDebugOutput(TDebugOutput Output);
// The default output: the line on standard error, never waiting for it.
PELCOMM32_API void StandardErrorDebugOutput(const char* Line);

}  // namespace pelcomm
