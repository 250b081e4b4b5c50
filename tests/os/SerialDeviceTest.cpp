// The serial device over pseudo-terminal pairs: the test holds the master,
// the device under test is the slave.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PelCommTypes.h"
#include "PtyPair.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "Termios2Probe.h"
#include "os/LineSettings.h"
#include "os/MarkDecoder.h"
#include "os/SerialDevice.h"

using namespace pelcomm::os;
using testsupport::OpenDescriptorCount;
using testsupport::TPtyPair;
using testsupport::TScopedEnv;
using testsupport::TTempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Poll reports a hang-up or an error even when not asked to, so a count of 1 is not enough and
// POLLIN itself is tested.
bool WaitReadable(int fd, std::chrono::milliseconds deadline = 5s) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(deadline.count())) == 1 && (p.revents & POLLIN);
}

// Reads from the device until count bytes are in or the deadline passes.
Bytes ReadDevice(THandle fd, std::size_t count, std::chrono::milliseconds deadline = 5s) {
  Bytes got;
  // The end time is fixed once, so the deadline covers the whole call however many pieces the data
  // comes in. The steady clock keeps a change of system time from stretching or cutting it.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || !WaitReadable(fd, left)) break;
    std::uint8_t buf[256];
    // Never asks for more than is still missing, so bytes beyond count stay queued for the next
    // read.
    TResult<std::size_t> n = ReadComm(fd, buf, std::min(sizeof buf, count - got.size()));
    // A successful read of 0 is a hang-up and ends the loop, as does any error but EAGAIN, which
    // only means nothing is there yet. The caller then gets what came so far and sees the
    // shortfall when comparing.
    if (n ? n.Value == 0 : n.Error.Code != EAGAIN) break;
    if (n) got.insert(got.end(), buf, buf + n.Value);
  }
  return got;
}


// Clears one variable for the scope; TScopedEnv puts back what was there.
struct TScopedUnset {
  // Env is built first and remembers the old value; only then is the variable removed. Setting it
  // to "" would not do, since a variable set but empty means no device, while an unset one gives
  // the ttyS name.
  explicit TScopedUnset(const char* name) : Env(name, "") { ::unsetenv(name); }
  TScopedEnv Env;
};

// Tells whether a rate has a classic B constant in this table, and leaves speed untouched if not.
// The rate test uses the answer to decide how the kernel should hold the rate.
bool Standard(unsigned rate, speed_t& speed) {
  static const std::pair<unsigned, speed_t> rates[] = {
      {110, B110},   {300, B300},   {600, B600},   {1200, B1200},  {2400, B2400},
      {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400}};
  for (auto [r, s] : rates)
    if (r == rate) {
      speed = s;
      return true;
    }
  return false;
}

}  // namespace

// Names only: the machine's own serial devices are never opened by a test.
TEST(ResolveDeviceName, ComNamesFollowTheirVariableElseTtyS) {
  // All four are cleared so that the fall-back rows hold whatever environment the tests are
  // started in.
  TScopedUnset u1("PELCOMM_COM1"), u2("PELCOMM_COM2"), u3("PELCOMM_COM3"), u4("PELCOMM_COM4");
  // The numbers shift by one: COM1 is ttyS0 and COM4 is ttyS3.
  auto fallback = [](char n) { return std::string("/dev/tty") + 'S' + n; };
  struct {
    const char* Name;
    const char* Var;  // set for this row, nullptr: none
    const char* Value;
    std::string Expected;
  } rows[] = {
      {"COM1", nullptr, nullptr, fallback('0')},
      {"COM2", nullptr, nullptr, fallback('1')},
      {"COM3", nullptr, nullptr, fallback('2')},
      {"COM4", nullptr, nullptr, fallback('3')},
      {"COM1", "PELCOMM_COM1", "/dev/pts/7", "/dev/pts/7"},
      {"COM4", "PELCOMM_COM4", "/tmp/reader", "/tmp/reader"},
      {"COM2", "PELCOMM_COM2", "", ""},  // set but empty: no device, never the console
      {"COM1", "PELCOMM_COM2", "/dev/pts/7", fallback('0')},
      {"COM3", "PELCOMM_COM4", "/dev/pts/7", fallback('2')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.Name) + " with " + (r.Var ? r.Var : "nothing") + " set");
    if (r.Var) {
      // Lives only for this row, so the next one starts with the variable unset again.
      TScopedEnv env(r.Var, r.Value);
      EXPECT_EQ(ResolveDeviceName(r.Name), r.Expected);
    } else {
      EXPECT_EQ(ResolveDeviceName(r.Name), r.Expected);
    }
  }
}

// The match is exact: case, a trailing space and a second digit all count. COM1's variable is set
// so that a looser match would show up as /dev/pts/9.
TEST(ResolveDeviceName, OtherNamesPassUnchanged) {
  TScopedEnv com1("PELCOMM_COM1", "/dev/pts/9");
  for (const char* name : {"COM5", "COM0", "COM10", "com1", "COM", "COM1 ", "/dev/ttyUSB0", ""})
    EXPECT_EQ(ResolveDeviceName(name), name);
}

TEST(LineSettings, FramingToFlagsAndBack) {
  constexpr tcflag_t framing = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  constexpr tcflag_t others = CREAD | CLOCAL | CRTSCTS | HUPCL | B9600;
  struct {
    unsigned Size, Parity, Stop;
    tcflag_t Flags;
    unsigned ReadSize, ReadParity, ReadStop;
  } rows[] = {
      {8, 0, 0, CS8, 8, 0, 0},
      {7, 1, 0, CS7 | PARENB | PARODD, 7, 1, 0},
      {7, 2, 0, CS7 | PARENB, 7, 2, 0},
      {8, 3, 0, CS8 | PARENB | PARODD | CMSPAR, 8, 3, 0},
      {8, 4, 0, CS8 | PARENB | CMSPAR, 8, 4, 0},
      {6, 0, 2, CS6 | CSTOPB, 6, 0, 2},
      {5, 2, 1, CS5 | PARENB | CSTOPB, 5, 2, 1},  // 1.5 is two, which five bits make 1.5
      {5, 0, 2, CS5 | CSTOPB, 5, 0, 1},           // and so is two
      {4, 0, 0, CS5, 5, 0, 0},                    // no four bits: the nearest
  };
  // Every framing flag set beforehand, so stale ones must be cleared.
  for (tcflag_t before : {others, others | framing}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(testing::Message() << r.Size << "/" << r.Parity << "/" << r.Stop << " from " << std::oct << before);
      termios t{};
      t.c_cflag = before;
      ASSERT_TRUE(SetFraming(t, r.Size, r.Parity, r.Stop));
      EXPECT_EQ(t.c_cflag & framing, r.Flags);
      EXPECT_EQ(t.c_cflag & ~framing, others);
      TCommState s;
      ReadFraming(t, s);
      EXPECT_EQ(s.ByteSize, r.ReadSize);
      EXPECT_EQ(s.Parity, r.ReadParity);
      EXPECT_EQ(s.StopBits, r.ReadStop);
    }
  }
}

TEST(LineSettings, CodesOutOfRangeLeaveFlagsAlone) {
  struct {
    unsigned Size, Parity, Stop;
  } rows[] = {{3, 0, 0}, {9, 0, 0}, {0, 0, 0}, {8, 5, 0}, {8, 0, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.Size << "/" << r.Parity << "/" << r.Stop);
    termios t{};
    // The flags start as a framing none of the rows asks for, so a partial write would be seen.
    // For 8/5/0 the size alone is valid, and storing CS8 before refusing the parity would change
    // CS7.
    t.c_cflag = CS7 | PARENB | CREAD;
    EXPECT_FALSE(SetFraming(t, r.Size, r.Parity, r.Stop));
    EXPECT_EQ(t.c_cflag, tcflag_t(CS7 | PARENB | CREAD));
  }
}

// Every rate of the component and some framings, from each flow-control
// setting the device may have had: XON/XOFF always goes, RTS/CTS stays.
// A fresh pseudo-terminal is cooked, so raw mode must really be applied.
TEST(SetCommState, RawModeRatesAndFramingOverPseudoTerminal) {
  struct TFlow {
    const char* Name;
    tcflag_t Iflag, Cflag;
  } flows[] = {{"no flow control", 0, 0},
               {"xon/xoff", IXON | IXOFF, 0},
               {"rts/cts, xon, xany", IXON | IXANY, CRTSCTS}};
  struct TLine {
    unsigned Rate, Size, Parity, Stop;
  };
  std::vector<TLine> lines;
  for (unsigned rate : pelcomm::BaudRates) lines.push_back({rate, 8, 0, 0});
  // After 256000: back from a termios2 rate to B constants.
  lines.insert(lines.end(), {{9600, 8, 0, 2}, {256000, 8, 0, 2}, {110, 5, 0, 1}, {300, 4, 0, 0},
                             {19200, 7, 2, 0}, {56000, 8, 3, 0}, {1200, 8, 4, 2}, {14400, 7, 1, 0}});

  for (const TFlow& flow : flows) {
    SCOPED_TRACE(flow.Name);
    TPtyPair pty;
    termios m{};
    // On Linux the master's termios calls reach the slave's settings.
    ASSERT_EQ(::tcgetattr(pty.Master(), &m), 0);
    ASSERT_TRUE(m.c_lflag & ICANON);
    m.c_iflag = (m.c_iflag & ~(IXON | IXOFF | IXANY)) | flow.Iflag;
    m.c_cflag = (m.c_cflag & ~CRTSCTS) | flow.Cflag;
    ASSERT_EQ(::tcsetattr(pty.Master(), TCSANOW, &m), 0);

    TResult<THandle> opened = OpenCommDevice(pty.SlavePath());
    ASSERT_TRUE(opened) << std::strerror(opened.Error.Code);
    THandle fd = opened.Value;
    ASSERT_TRUE(IsCommDevice(fd));
    // All lines run on one open device, each starting from what the previous one left. This shows
    // that two stop bits, a parity flag or a termios2 rate is really taken back by the next
    // setting.
    for (const TLine& line : lines) {
      SCOPED_TRACE(testing::Message() << line.Rate << " " << line.Size << "/" << line.Parity << "/" << line.Stop);
      TCommState state;
      ASSERT_TRUE(GetCommState(fd, state));
      state.BaudRate = line.Rate;
      state.ByteSize = line.Size;
      state.Parity = line.Parity;
      state.StopBits = line.Stop;
      // A pseudo-terminal keeps only CS8 and drops PARENB: SetCommState
      // says so, and the rest of the settings hold all the same.
      bool ptyTakesFraming = line.Size == 8 && line.Parity == 0;
      // By POSIX, tcsetattr succeeds as soon as any one of the changes could be made, so its
      // success alone would not reveal a dropped framing. Here 19200 7/2/0 must give EINVAL, while
      // its rate is still checked below as 19200.
      TStatus set = SetCommState(fd, state);
      EXPECT_EQ(static_cast<bool>(set), ptyTakesFraming) << std::strerror(set.Error.Code);
      if (!ptyTakesFraming) {
        EXPECT_EQ(set.Error.Code, EINVAL);
      }

      termios t{};
      ASSERT_EQ(::tcgetattr(fd, &t), 0);
      ostest::TKernelRate kernel;
      // The rate is read from the kernel as a number, since the B constants cannot express rates
      // such as 14400 or 56000.
      ASSERT_TRUE(ostest::ReadKernelRate(fd, kernel));
      EXPECT_EQ(kernel.Out, line.Rate);
      EXPECT_EQ(kernel.In, line.Rate);
      speed_t speed;
      // A rate with a B constant must be stored as that constant: 9600 reads as B9600 with Other
      // false. One without, such as 14400, must have Other set.
      if (Standard(line.Rate, speed)) {
        EXPECT_EQ(::cfgetospeed(&t), speed);
        EXPECT_FALSE(kernel.Other);
      } else {
        EXPECT_TRUE(kernel.Other);
      }

      EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
      EXPECT_EQ(t.c_oflag & OPOST, 0u);
      EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IGNPAR | IGNBRK | BRKINT | ISTRIP), 0u);
      EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), 0u) << "a pseudo-terminal has no line errors to mark";
      EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
      // One byte is enough to end a read. With VMIN at 0 an idle line could give a read of 0
      // bytes, which would look like a hang-up.
      EXPECT_EQ(t.c_cc[VMIN], 1);
      EXPECT_EQ(t.c_cc[VTIME], 0);
      EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "the line is binary";
      EXPECT_EQ(t.c_cflag & CRTSCTS, flow.Cflag);

      // CSIZE and PARENB are the pseudo-terminal's (LineSettings covers
      // them); the rest of the framing shows it was applied.
      EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
      // PARODD and CMSPAR survive on a pseudo-terminal even though PARENB is dropped, so they show
      // which parity was applied: code 3 leaves both, code 4 only CMSPAR. Even parity leaves
      // neither, just like none.
      tcflag_t stick = line.Parity == 1 ? PARODD : line.Parity == 3 ? PARODD | CMSPAR : line.Parity == 4 ? CMSPAR : 0;
      EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), stick);
      EXPECT_EQ((t.c_cflag & CSTOPB) != 0, line.Stop != 0);

      TCommState read;
      ASSERT_TRUE(GetCommState(fd, read));
      EXPECT_EQ(read.BaudRate, line.Rate);
      // One and a half stop bits are stored as two, so codes 1 and 2 both read back as 2.
      EXPECT_EQ(read.StopBits, line.Stop ? 2u : 0u);
    }
    CloseCommDevice(fd);
  }
}

TEST(SetCommState, RefusesBadSettingsWithoutTouchingTheDevice) {
  TPtyPair pty;
  TResult<THandle> opened = OpenCommDevice(pty.SlavePath());
  ASSERT_TRUE(opened);
  THandle fd = opened.Value;
  TCommState good;
  ASSERT_TRUE(GetCommState(fd, good));
  // A fresh pseudo-terminal's settings with a usable rate; each row then spoils a single field, so
  // that field alone is the reason for the refusal.
  good.BaudRate = 9600;
  struct {
    const char* Name;
    unsigned TCommState::*Field;
    unsigned Value;
  } rows[] = {{"rate 0", &TCommState::BaudRate, 0},
              {"9 bits", &TCommState::ByteSize, 9},
              {"3 bits", &TCommState::ByteSize, 3},
              {"parity 5", &TCommState::Parity, 5},
              {"stop bits 3", &TCommState::StopBits, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TCommState bad = good;
    bad.*r.Field = r.Value;
    EXPECT_EQ(SetCommState(fd, bad).Error.Code, EINVAL);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    // Canonical mode is still on from the fresh pseudo-terminal. Had any part of the settings been
    // applied before the refusal, raw mode would have cleared it.
    EXPECT_TRUE(t.c_lflag & ICANON);
  }
  CloseCommDevice(fd);
}

// A device opened and set to 9600 8N1.
class TConfiguredPty : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so each test may count on Fd being a
  // raw line at 9600 8N1.
  void SetUp() override {
    TResult<THandle> opened = OpenCommDevice(Pty.SlavePath());
    ASSERT_TRUE(opened) << std::strerror(opened.Error.Code);
    Fd = opened.Value;
    TCommState state;
    ASSERT_TRUE(GetCommState(Fd, state));
    state.BaudRate = 9600;
    state.ByteSize = 8;
    state.Parity = 0;
    state.StopBits = 0;
    ASSERT_TRUE(SetCommState(Fd, state));
  }
  void TearDown() override { CloseCommDevice(Fd); }

  TPtyPair Pty;
  THandle Fd = -1;
};

// As set up, a pseudo-terminal passes every byte as it is; with the marks a
// line with errors gets, an FF comes doubled and the decoder undoes that.
TEST_F(TConfiguredPty, BytesPassRawAndFFIsMarkedOnlyWhereMarksAreOn) {
  // Each byte is one that a cooked line might alter: CR and LF by newline mapping, 0x03 as the
  // interrupt character, 0xC3 by stripping to seven bits. FF is the byte that starts a mark.
  const Bytes sent{'A', 0xFF, '\r', '\n', 0x00, 0x03, 0xC3};
  EXPECT_FALSE(LineDeliversMarks(Fd));
  Pty.Write(sent);
  EXPECT_EQ(ReadDevice(Fd, sent.size()), sent);

  termios t{};
  ASSERT_EQ(::tcgetattr(Fd, &t), 0);
  t.c_iflag |= INPCK | PARMRK;
  ASSERT_EQ(::tcsetattr(Fd, TCSANOW, &t), 0);
  EXPECT_TRUE(LineDeliversMarks(Fd));
  Pty.Write(sent);
  // One byte more than was sent, because the single FF arrives as two.
  Bytes raw = ReadDevice(Fd, sent.size() + 1);
  EXPECT_EQ(raw, (Bytes{'A', 0xFF, 0xFF, '\r', '\n', 0x00, 0x03, 0xC3}));
  // As large as the input is enough, since decoding never makes data longer; it is then cut to the
  // length returned, here from 8 to 7.
  Bytes data(raw.size());
  unsigned errors = 0;
  TMarkDecoder decoder;
  data.resize(decoder.Decode(raw.data(), raw.size(), data.data(), errors));
  EXPECT_EQ(data, sent);
  EXPECT_EQ(errors, 0u);

  // Out unchanged, and no echo of the input ahead of it.
  const Bytes out{'x', '\n', 0xFF, '\r'};
  ASSERT_EQ(WriteComm(Fd, out.data(), out.size()).Value, out.size());
  EXPECT_EQ(Pty.ReadExactly(out.size(), 5s), out);
}

// Marks are asked for wherever line errors are possible: anything but a
// pseudo-terminal's slave. What is no terminal is read as carrying marks;
// a terminal carries them only when PARMRK is on.
TEST(LineCanHaveErrors, OnlyAPseudoTerminalSlaveIsFreeOfThem) {
  TPtyPair pty;
  TTempDir dir;
  std::string file = dir / "plain";
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The descriptors are opened while the table is built, and the loop closes each after its
  // checks. The socket's other end is in no row and is closed at the end.
  struct {
    const char* Name;
    int Fd;
    bool Errors, Marks;
  } rows[] = {
      {"pseudo-terminal slave", ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), false, false},
      {"/dev/null", ::open("/dev/null", O_RDWR | O_CLOEXEC), true, true},
      {"regular file", ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600), true, true},
      {"socket", sv[0], true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    ASSERT_GE(r.Fd, 0) << std::strerror(errno);
    EXPECT_EQ(LineCanHaveErrors(r.Fd), r.Errors);
    EXPECT_EQ(LineDeliversMarks(r.Fd), r.Marks);
    ::close(r.Fd);
  }
  ::close(sv[1]);
}

// The rows share one device, so each must leave its input empty: either the purge drops the three
// bytes or the read below takes them.
TEST_F(TConfiguredPty, PurgeDropsInputOnlyForReceiveFlags) {
  struct {
    const char* Name;
    unsigned Flags;
    bool DropsInput;
  } rows[] = {
      {"rx clear", PURGE_RXCLEAR, true},
      {"rx abort", PURGE_RXABORT, true},
      {"tx clear", PURGE_TXCLEAR, false},
      {"tx abort", PURGE_TXABORT, false},
      {"all", PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR, true},
      {"none", 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    Pty.Write(Bytes{1, 2, 3});
    // Bytes written to the master may reach the slave a little later. A purge that ran before them
    // would drop nothing, and they would turn up in the read.
    ASSERT_TRUE(WaitReadable(Fd));
    EXPECT_TRUE(PurgeComm(Fd, r.Flags));
    std::uint8_t buf[8];
    TResult<std::size_t> n = ReadComm(Fd, buf, sizeof buf);
    if (r.DropsInput) {
      // The device is non-blocking, so an empty queue shows as EAGAIN and not as 0, which is kept
      // for a hang-up.
      EXPECT_EQ(n.Error.Code, EAGAIN);
    } else {
      EXPECT_TRUE(n);
      EXPECT_EQ(n.Value, 3u);
    }
  }
}

TEST_F(TConfiguredPty, ReadGivesZeroOnHangUpAndNoCounters) {
  TLineCounters counters;
  EXPECT_FALSE(GetLineCounters(Fd, counters));  // pseudo-terminals have none
  Pty.CloseMaster();
  // A hang-up makes the slave readable, so a reader waiting in poll wakes and learns of it from
  // the read that follows.
  ASSERT_TRUE(WaitReadable(Fd));
  std::uint8_t buf[8];
  TResult<std::size_t> n = ReadComm(Fd, buf, sizeof buf);
  // The loss of the other side is a successful read of 0 bytes, not an error, and callers have to
  // test the value as well as the result.
  EXPECT_TRUE(n);
  EXPECT_EQ(n.Value, 0u);
}

TEST(OpenCommDevice, PathsThatAreNoTerminal) {
  TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  std::string file = dir.Path / "file", fifo = dir.Path / "fifo";
  int made = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ::close(made);
  // Nobody opens the other end. A plain blocking open for reading or writing would wait for a
  // partner, so this row also shows that opening does not hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct {
    const char* Name;
    std::string Path;
    int Errno;  // 0: opens, but is no comm device
  } rows[] = {{"missing", dir.Path / "missing", ENOENT},
              {"directory", dir.Path, EISDIR},
              {"/dev/null", "/dev/null", 0},
              {"regular file", file, 0},
              {"fifo", fifo, 0}};
  std::size_t before = OpenDescriptorCount();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    TResult<THandle> opened = OpenCommDevice(r.Path);
    // A path can fail at two stages: the open itself, with its errno and the name of the call, or
    // the later question whether it is a terminal. In the second case the caller owns an open
    // descriptor and must close it.
    if (r.Errno) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(opened.Error.Code, r.Errno);
      EXPECT_STREQ(opened.Error.Call, "open");
    } else {
      ASSERT_TRUE(opened) << std::strerror(opened.Error.Code);
      EXPECT_FALSE(IsCommDevice(opened.Value));
      CloseCommDevice(opened.Value);
    }
  }
  EXPECT_EQ(OpenDescriptorCount(), before);

  // Someone else's lock on a non-terminal must not turn "no comm device"
  // into an open failure.
  int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file description, not to the process, so this lock conflicts with
  // a second open even from the same program.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  TResult<THandle> opened = OpenCommDevice(file);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(IsCommDevice(opened.Value));
  CloseCommDevice(opened.Value);
  ::close(holder);
}

TEST(OpenCommDevice, HeldExclusivelyUntilClosed) {
  TPtyPair pty;
  std::size_t before = OpenDescriptorCount();
  TResult<THandle> opened = OpenCommDevice(pty.SlavePath());
  ASSERT_TRUE(opened) << std::strerror(opened.Error.Code);
  THandle fd = opened.Value;

  TResult<THandle> second = OpenCommDevice(pty.SlavePath());
  EXPECT_FALSE(second);
  // Either of two guards may answer. The tty's exclusive flag makes open itself fail with EBUSY,
  // but a privileged user passes it, and then the lock refuses with EWOULDBLOCK.
  EXPECT_TRUE(second.Error.Code == EBUSY || second.Error.Code == EWOULDBLOCK) << std::strerror(second.Error.Code);
  // Only the first open's descriptor is there, so the refused one left nothing behind.
  EXPECT_EQ(OpenDescriptorCount(), before + 1);

  // The exclusive flag is the tty's and outlasts a close unless cleared.
  auto exclusive = [&] {
    // A plain open that takes no lock, so it sees the exclusive flag alone. The result is 1 for
    // set, 0 for clear and -1 when it cannot be told.
    int plain = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (plain < 0) return errno == EBUSY ? 1 : -1;  // without root, TIOCEXCL refuses the open itself
    int on = -1;
    if (::ioctl(plain, TIOCGEXCL, &on) != 0) on = -1;
    ::close(plain);
    return on;
  };
  EXPECT_EQ(exclusive(), 1);
  CloseCommDevice(fd);
  // The master keeps the pseudo-terminal alive after the slave is closed, so a flag left set would
  // still be there and would shut out other users.
  EXPECT_EQ(exclusive(), 0);
  EXPECT_EQ(OpenDescriptorCount(), before);

  opened = OpenCommDevice(pty.SlavePath());
  EXPECT_TRUE(opened) << std::strerror(opened.Error.Code);
  CloseCommDevice(opened.Value);
}

TEST(OpenCommDevice, RefusedWhileAnotherProcessHoldsIt) {
  TPtyPair pty;
  const std::string& slave = pty.SlavePath();
  // Counted before the child exists. Its pipes go away with the block below, so the last count can
  // be compared with this one.
  std::size_t before = OpenDescriptorCount();
  {
    testsupport::TChildProcess holder({PORT_CHILD, "open", slave});
    ASSERT_EQ(holder.ReadLine(5s), "open");

    TResult<THandle> refused = OpenCommDevice(slave);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(refused.Error.Code == EBUSY || refused.Error.Code == EWOULDBLOCK) << std::strerror(refused.Error.Code);

    holder.CloseInput();  // it closes the port and ends
    // Waiting for this word matters: closing the child's input only asks it to let go, and an open
    // tried at once could still find the device held.
    ASSERT_EQ(holder.ReadLine(5s), "released");
    ASSERT_TRUE(holder.Wait(5s).has_value());
  }
  TResult<THandle> opened = OpenCommDevice(slave);
  EXPECT_TRUE(opened) << std::strerror(opened.Error.Code);
  CloseCommDevice(opened.Value);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A program that set the exclusive flag and took no lock: the open refuses
// everyone else but root by itself, and root here by the flag, with the
// line left as that program has it.
TEST(OpenCommDevice, RefusedWhileAnotherProgramHasItExclusiveEvenForRoot) {
  TPtyPair pty;
  TTempDir dir;
  const std::string link = (dir.Path / "reader").string();
  ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
  {
    testsupport::TChildProcess holder({PORT_CHILD, "exclusive-open", pty.SlavePath()});
    ASSERT_EQ(holder.ReadLine(5s), "open");
    std::size_t before = OpenDescriptorCount();
    termios was{};  // the master reads the slave's settings
    ASSERT_EQ(::tcgetattr(pty.Master(), &was), 0);
    for (const std::string& path : {pty.SlavePath(), link}) {
      SCOPED_TRACE(path);
      TResult<THandle> refused = OpenCommDevice(path);
      ASSERT_FALSE(refused) << "opened as uid " << ::geteuid();
      EXPECT_EQ(refused.Error.Code, EBUSY) << std::strerror(refused.Error.Code);
      EXPECT_STREQ(refused.Error.Call, "open");
    }
    termios now{};
    ASSERT_EQ(::tcgetattr(pty.Master(), &now), 0);
    EXPECT_EQ(std::memcmp(&was, &now, sizeof was), 0) << "the refused open changed the line";
    EXPECT_EQ(OpenDescriptorCount(), before);
    holder.CloseInput();
    ASSERT_EQ(holder.ReadLine(5s), "released");
    ASSERT_TRUE(holder.Wait(5s).has_value());
  }
  TResult<THandle> opened = OpenCommDevice(link);
  ASSERT_TRUE(opened) << std::strerror(opened.Error.Code);
  CloseCommDevice(opened.Value);
}
