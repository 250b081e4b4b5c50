#include "SerialDevice.h"

#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CustomRate.h"
#include "Descriptor.h"
#include "LineSettings.h"
#include "OtherOpeners.h"
#include "CommErrors.h"

namespace pelcomm::os {

static_assert(sizeof(termios) <= sizeof(TCommState::Saved), "Saved must hold a termios");
static_assert(alignof(termios) <= 8, "Saved is aligned for 8");

namespace {

struct TRate {
  unsigned Rate;
  speed_t Speed;
};
// Only the rates with a B constant; everything else goes through termios2.
constexpr TRate StandardRates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

bool SpeedOf(unsigned rate, speed_t& speed) {
  for (const TRate& r : StandardRates)
    if (r.Rate == rate) {
      speed = r.Speed;
      return true;
    }
  return false;
}

unsigned RateOfSpeed(speed_t speed) {
  for (const TRate& r : StandardRates)
    if (r.Speed == speed) return r.Rate;
  return 0;
}

TStatus SetAttr(int fd, const termios& t) {
  if (Retry([&] { return ::tcsetattr(fd, TCSANOW, &t); }) != 0) return LastError("tcsetattr");
  return {};
}

// By device number, not by name: the multiplexer is also reached as
// /dev/pts/ptmx and through links. The session id is told only to the
// session whose controlling terminal this is (a master aside, and the only
// master a path opens is a new one, which the number has caught).
TRefusal RefusalOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == TTYAUX_MAJOR &&
      ::minor(st.st_rdev) == 2)
    return TRefusal::PtyMultiplexer;
  if (::tcgetsid(fd) != -1) return TRefusal::OwnTerminal;
  return TRefusal::None;
}

}  // namespace

bool SetFraming(termios& t, unsigned byteSize, unsigned parity, unsigned stopBits) {
  tcflag_t size;
  switch (byteSize) {
    case 4:  // no four-bit characters on Linux; five is the nearest there is
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
  }
  tcflag_t par;
  switch (parity) {
    case NOPARITY: par = 0; break;
    case ODDPARITY: par = PARENB | PARODD; break;
    case EVENPARITY: par = PARENB; break;
    case MARKPARITY: par = PARENB | PARODD | CMSPAR; break;  // stick parity: always 1
    case SPACEPARITY: par = PARENB | CMSPAR; break;          // always 0
    default: return false;
  }
  if (stopBits != ONESTOPBIT && stopBits != ONE5STOPBITS && stopBits != TWOSTOPBITS) return false;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= size | par;
  // 1.5 stop bits only exist with five-bit characters, and termios has just
  // one or two; two is what the UART sends for 1.5 there.
  if (stopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  return true;
}

void ReadFraming(const termios& t, TCommState& state) {
  switch (t.c_cflag & CSIZE) {
    case CS5: state.ByteSize = 5; break;
    case CS6: state.ByteSize = 6; break;
    case CS7: state.ByteSize = 7; break;
    default: state.ByteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    state.Parity = NOPARITY;
  else if (t.c_cflag & CMSPAR)
    state.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  else
    state.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  // The flag SetFraming gives 1.5 stop bits: with five-bit characters a
  // UART sends 1.5 for it, so that is what the line runs.
  if (!(t.c_cflag & CSTOPB))
    state.StopBits = ONESTOPBIT;
  else
    state.StopBits = state.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
}

std::string ResolveDeviceName(const char* name) {
  if (!name) return {};
  for (int i = 0; i < 4; ++i) {
    if (std::strcmp(name, CommPortNames[i]) != 0) continue;
    std::string var = "PELCOMM_COM" + std::to_string(i + 1);
    const char* mapped = std::getenv(var.c_str());
    // Set but empty names no device: a script with a missing value must
    // not land on /dev/ttyS0, which is often the console.
    if (mapped) return mapped;
    return "/dev/ttyS" + std::to_string(i);
  }
  return name;
}

const char* RefusalText(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::OwnTerminal: return "it is the controlling terminal of this process";
    case TRefusal::PtyMultiplexer: return "it is the pseudo-terminal multiplexer, not a line";
    case TRefusal::None: break;
  }
  return "";
}

TResult<THandle> OpenCommDevice(const std::string& path, TRefusal* refused) {
  if (refused) *refused = TRefusal::None;
  int fd = Retry([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return LastError("open");
  fd = KeepAboveStandard(fd);
  if (fd < 0) return LastError("fcntl");
  // Only a terminal is locked. Anything else is refused by the caller as
  // "not a comm handle", and must get that far: /dev/null and the like are
  // shared by the whole system, so a lock anyone else holds there would
  // turn that message into an open failure, and a lock there guards nothing.
  if (!::isatty(fd)) return fd;
  if (TRefusal refusal = RefusalOf(fd); refusal != TRefusal::None) {
    ::close(fd);  // as found: no lock, no exclusive flag, no setting changed
    if (refused) *refused = refusal;
    return TError{EPERM, RefusalText(refusal)};
  }
  // The lock first: the component and most serial tools take it. Then the
  // exclusive flag of a program that set only that: it refuses the open
  // itself to everyone but root, and root is told by TIOCGEXCL. A
  // pseudo-terminal keeps the flag after its holder has gone, so for root
  // it counts only while another process has the device open. All before
  // any setting is changed, so a second user never disturbs the line.
  TError error;
  int exclusive = 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    error = LastError("flock");
  else if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive && OthersHaveOpen(fd))
    error = TError{EBUSY, "open"};
  else if (::ioctl(fd, TIOCEXCL) != 0)
    error = LastError("TIOCEXCL");
  if (error) {
    ::close(fd);
    return error;
  }
  return fd;
}

bool IsCommDevice(THandle fd) { return fd > 0 && ::isatty(fd); }

TStatus GetCommState(THandle fd, TCommState& state) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return LastError("tcgetattr");
  std::memcpy(state.Saved, &t, sizeof t);
  ReadFraming(t, state);
  unsigned rate = RateOfSpeed(::cfgetospeed(&t));
  // No B constant: a termios2 rate (BOTHER), which termios cannot show.
  if (rate == 0) rate = GetCustomRate(fd).Value;
  state.BaudRate = rate;
  return {};
}

TStatus SetCommState(THandle fd, const TCommState& state) {
  termios saved;
  std::memcpy(&saved, state.Saved, sizeof saved);
  termios t = saved;
  ::cfmakeraw(&t);
  t.c_cflag |= CREAD | CLOCAL;
  // Line errors arrive in-band (see TMarkDecoder), but only where there can
  // be any: with PARMRK the tty layer gives up its bulk copy for a path that
  // looks at every byte, which costs a pseudo-terminal two thirds of its
  // throughput and buys nothing there.
  if (LineCanHaveErrors(fd))
    t.c_iflag |= INPCK | PARMRK;
  else
    t.c_iflag &= ~(INPCK | PARMRK);
  t.c_iflag &= ~(IGNPAR | IGNBRK | BRKINT | ISTRIP);
  // The line is binary: software flow control would take 11 and 13 out of
  // the data and let a received 13 hold everything we send. cfmakeraw
  // leaves IXOFF and IXANY as they were, so all three go here. Hardware
  // flow control stays as the device was set up.
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cflag = (t.c_cflag & ~CRTSCTS) | (saved.c_cflag & CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;

  speed_t speed = B0;
  bool standard = SpeedOf(state.BaudRate, speed);
  termios framed = t;
  if (state.BaudRate == 0 || !SetFraming(framed, state.ByteSize, state.Parity, state.StopBits))
    return TError{EINVAL, "SetCommState"};
  if (standard) {
    // Input follows output; a CIBAUD left by termios2 would keep the old input rate.
    t.c_cflag &= ~CIBAUD;
    ::cfsetospeed(&t, speed);
    ::cfsetispeed(&t, speed);
  }

  // Raw mode and the rate go first with plain 8N1, which every driver
  // takes, and the framing on its own afterwards: a driver that refuses the
  // framing (a pseudo-terminal keeps only CS8 and no PARENB) fails that
  // call alone, and raw mode holds.
  constexpr tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  t.c_cflag = (t.c_cflag & ~framing) | CS8;
  if (TStatus set = SetAttr(fd, t); !set) return set;
  TStatus result;
  if ((framed.c_cflag & framing) != CS8) {
    t.c_cflag = (t.c_cflag & ~framing) | (framed.c_cflag & framing);
    result = SetAttr(fd, t);
  }
  // tcsetattr succeeds when any part of a change was made; only reading
  // back tells whether the driver took the whole framing.
  termios now;
  if (result && ::tcgetattr(fd, &now) == 0 && (now.c_cflag & framing) != (framed.c_cflag & framing))
    result = TError{EINVAL, "tcsetattr"};
  // Last: a tcsetattr after it would put a B constant back.
  if (!standard)
    if (TStatus set = SetCustomRate(fd, state.BaudRate); !set) result = set;
  // Bytes received under the old settings are garbage. A failed flush does
  // not make the settings wrong, so it does not count.
  ::tcflush(fd, TCIFLUSH);
  return result;
}

bool LineCanHaveErrors(THandle fd) {
  // The device number tells a pseudo-terminal's slave without asking its
  // driver: its master writes bytes and nothing else, so no break, parity
  // or framing error can ever reach it. Everything else may have them.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return true;
  unsigned m = ::major(st.st_rdev);
  bool ptySlave = (m >= UNIX98_PTY_SLAVE_MAJOR && m < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
                  m == PTY_SLAVE_MAJOR;
  return !ptySlave;
}

bool LineDeliversMarks(THandle fd) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return true;
  return (t.c_iflag & PARMRK) != 0;
}

bool LineChecksParity(THandle fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0 && (t.c_cflag & PARENB) && (t.c_iflag & INPCK);
}

TStatus PurgeComm(THandle fd, unsigned flags) {
  // Transfers are non-blocking, so there is never a pending one to abort:
  // the abort flags just clear like the clear flags.
  bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
  bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
  if (!rx && !tx) return {};
  if (::tcflush(fd, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) != 0) return LastError("tcflush");
  return {};
}

void CloseCommDevice(THandle fd) {
  if (fd <= 0) return;
  // The exclusive flag lives in the tty, not the descriptor: it outlasts
  // the close (a pseudo-terminal's tty lives as long as its master).
  if (::isatty(fd)) ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

TStatus RetireCommDevice(THandle fd) {
  if (fd <= 0) return TError{EBADF, "RetireCommDevice"};
  if (::isatty(fd)) ::ioctl(fd, TIOCNXCL);
  int null = KeepAboveStandard(Retry([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
  if (null < 0) return LastError("open");
  TStatus retired;
  if (Retry([&] { return ::dup3(null, fd, O_CLOEXEC); }) < 0) retired = LastError("dup3");
  ::close(null);
  return retired;
}

TResult<std::size_t> ReadComm(THandle fd, void* buffer, std::size_t count) {
  ssize_t n = Retry([&] { return ::read(fd, buffer, count); });
  if (n < 0) return LastError("read");
  return static_cast<std::size_t>(n);
}

TResult<std::size_t> WriteComm(THandle fd, const void* buffer, std::size_t count) {
  ssize_t n = Retry([&] { return ::write(fd, buffer, count); });
  if (n < 0) return LastError("write");
  return static_cast<std::size_t>(n);
}

bool GetLineCounters(THandle fd, TLineCounters& counters) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return false;
  counters.Frame = c.frame;
  counters.Parity = c.parity;
  counters.Overrun = c.overrun;
  counters.BufOverrun = c.buf_overrun;
  counters.Brk = c.brk;
  return true;
}

unsigned CounterErrorBits(const TLineCounters& before, const TLineCounters& after) {
  unsigned bits = 0;
  if (after.Frame > before.Frame) bits |= CE_FRAME;
  if (after.Parity > before.Parity) bits |= CE_RXPARITY;
  if (after.Overrun > before.Overrun) bits |= CE_OVERRUN;
  if (after.BufOverrun > before.BufOverrun) bits |= CE_RXOVER;
  if (after.Brk > before.Brk) bits |= CE_BREAK;
  return bits;
}

}  // namespace pelcomm::os
