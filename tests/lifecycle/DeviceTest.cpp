// The device a program names itself, why an open failed as a value beside
// the fixed message, and any rate the driver takes, read back as it runs.
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <string>

#include "Await.h"
#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "Termios2Probe.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct TFailure {
  bool Raised = false;
  std::string Message, Reason, Device;
  int ErrorCode = 0;
};

TFailure OpenFailure(TPelComm32& comm) {
  TFailure f;
  try {
    comm.OpenPort();
  } catch (const ECommsError& e) {
    f = {true, e.what(), e.Reason, e.Device, e.ErrorCode};
  }
  return f;
}

}  // namespace

// The field wins over COM1's variable, which here names nothing that exists.
TEST(Device, TheNamedDeviceIsOpenedWithoutTheEnvironment) {
  TNoRealPorts guard;
  TPtyPair pty;
  TPelComm32 comm;
  TReceived got(comm);
  comm.Device = pty.SlavePath();
  comm.BaudRate = TvBaudRate::___9600;
  comm.DataBits = TvDataBits::_8;
  EXPECT_EQ(comm.DeviceToOpen(), pty.SlavePath());
  ASSERT_TRUE(comm.OpenPort());
  pty.Write("in", 2);
  ASSERT_TRUE(Await([&] { return !got.Blocks().empty(); }));
  EXPECT_EQ(got.Blocks().front(), "in");
  comm.ClosePort();

  // Cleared, CommPort's device again: the guard's missing path.
  comm.Device.clear();
  EXPECT_EQ(comm.DeviceToOpen(), TNoRealPorts::Missing);
  const TFailure f = OpenFailure(comm);
  EXPECT_TRUE(f.Raised);
  EXPECT_EQ(f.Device, TNoRealPorts::Missing);
}

TEST(Device, AFailedOpenKeepsItsMessageAndSaysWhy) {
  TNoRealPorts guard;
  TTempDir temp;
  TPtyPair held;
  TPelComm32 holder;
  holder.Device = held.SlavePath();
  ASSERT_TRUE(holder.OpenPort());

  struct TCase {
    const char* What;
    std::string Device;
    const char* Message;
    int ErrorCode;
    const char* Reason;
  };
  const TCase cases[] = {
      {"missing", temp / "ttyUSB9", MsgErrorOpening, ENOENT, "no such device"},
      {"held by another", held.SlavePath(), MsgErrorOpening, EWOULDBLOCK, "busy: another program has it open"},
      {"not a terminal", "/dev/null", MsgNotCommHandle, ENOTTY, "not a terminal"},
      {"the multiplexer", "/dev/ptmx", MsgErrorOpening, EPERM,
       "refused: it is the pseudo-terminal multiplexer, not a line"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TPelComm32 comm;
    comm.Device = c.Device;
    const TFailure f = OpenFailure(comm);
    ASSERT_TRUE(f.Raised);
    EXPECT_EQ(f.Message, c.Message);
    EXPECT_EQ(f.ErrorCode, c.ErrorCode);
    EXPECT_EQ(f.Reason, c.Reason);
    EXPECT_EQ(f.Device, c.Device);
    EXPECT_FALSE(comm.IsOpen());
  }
}

// Read back through the master, which shows the slave's line as the kernel
// holds it, and through the component.
TEST(Device, AnyRateIsSetAndReadBackExactly) {
  TNoRealPorts guard;
  struct TCase {
    std::uint32_t Asked;
    TvBaudRate Ordinal;  // ignored once a rate in bits per second is given
  };
  const TCase cases[] = {{57600, TvBaudRate::____110},  {115200, TvBaudRate::___9600},
                         {230400, TvBaudRate::_256000}, {460800, TvBaudRate::___9600},
                         {921600, TvBaudRate::___9600}, {250000, TvBaudRate::___9600}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Asked);
    TPtyPair pty;
    TPelComm32 comm;
    comm.Device = pty.SlavePath();
    comm.BaudRate = c.Ordinal;
    comm.BitsPerSecond = c.Asked;
    EXPECT_EQ(comm.ActualBaudRate(), 0u);
    ASSERT_TRUE(comm.OpenPort());
    EXPECT_EQ(comm.ActualBaudRate(), c.Asked);
    ostest::TKernelRate kernel;
    ASSERT_TRUE(ostest::ReadKernelRate(pty.Master(), kernel));
    EXPECT_EQ(kernel.Out, c.Asked);
    EXPECT_EQ(kernel.In, c.Asked);
    comm.ClosePort();
    EXPECT_EQ(comm.ActualBaudRate(), 0u);
  }

  // Without it, the ordinal's rate as before.
  TPtyPair pty;
  TPelComm32 comm;
  comm.Device = pty.SlavePath();
  comm.BaudRate = TvBaudRate::__56000;
  ASSERT_TRUE(comm.OpenPort());
  EXPECT_EQ(comm.ActualBaudRate(), 56000u);
}
