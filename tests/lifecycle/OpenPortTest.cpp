// Construction and OpenPort through the component: what a fresh component
// holds, how each kind of device that is not a usable port is refused, and
// that a refused or repeated open leaves things as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "Await.h"
#include "ChildProcess.h"
#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "Trace.h"
#include "os/SerialDevice.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Opens at 9600 8N1 so the line is raw and bytes pass as they are.
void Configure(TPelComm32& comm) {
  comm.BaudRate = TvBaudRate::___9600;
  comm.DataBits = TvDataBits::_8;
}

// The message OpenPort raised, or "" when it returned.
std::string OpenError(TPelComm32& comm) {
  try {
    comm.OpenPort();
  } catch (const ECommsError& e) {
    return e.what();
  }
  return "";
}

// A byte from the master reaches OnReceiveData and one sent reaches the master.
void ExpectLineWorks(TPelComm32& comm, TReceived& got, TPtyPair& pty, const std::string& tag) {
  SCOPED_TRACE(tag);
  std::size_t before = got.Blocks().size();
  pty.Write("in", 2);
  ASSERT_TRUE(Await([&] { return got.Blocks().size() > before; }));
  EXPECT_EQ(got.Blocks().back(), "in");
  ASSERT_TRUE(comm.SendData("out", 3));
  auto out = pty.ReadExactly(3, 5s);
  EXPECT_EQ(std::string(out.begin(), out.end()), "out");
}


}  // namespace

TEST(Construction, StartsWithTheDocumentedSettingsAndNoHandlers) {
  TPelComm32 comm;
  EXPECT_EQ(comm.CommPort, TvCommPort::Com1);
  EXPECT_EQ(comm.BaudRate, TvBaudRate::____110);
  EXPECT_EQ(comm.Parity, TvParity::None);
  EXPECT_EQ(comm.DataBits, TvDataBits::_4);
  EXPECT_EQ(comm.StopBits, TvStopBits::_1);
  EXPECT_EQ(comm.ReceDelay, 0);
  EXPECT_FALSE(comm.OnReceiveData);
  EXPECT_FALSE(comm.OnRequestHangup);
  EXPECT_FALSE(comm.IsOpen());
}

TEST(Construction, ClearsTheTraceFileName) {
  TTempTrace trace;
  trace.On();
  ASSERT_FALSE(TraceFileName.empty());
  TPelComm32 comm;
  EXPECT_TRUE(TraceFileName.empty());
  EXPECT_EQ(TraceFileName.str(), "");
}

// Each way PELCOMM_COM1 can name something that is no usable port. The
// component must raise the exact message, stay closed and keep no descriptor.
TEST(OpenPort, RefusesWhatIsNoUsablePort) {
  TNoRealPorts noPorts;
  TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  struct TCase {
    const char* Name;
    std::function<std::string()> MakePath;
    const char* Message;
  };
  const TCase cases[] = {
      {"missing path", [&] { return dir / "no-such-device"; }, MsgErrorOpening},
      // Set but empty, as a script with a missing value leaves it: no
      // device, never a fall-back to the first serial port (often the console).
      {"empty variable", [] { return std::string(); }, MsgErrorOpening},
      {"directory",
       [&] {
         std::string p = dir / "subdir";
         ::mkdir(p.c_str(), 0755);
         return p;
       },
       MsgErrorOpening},
      {"/dev/null", [] { return std::string("/dev/null"); }, MsgNotCommHandle},
      {"regular file",
       [&] {
         std::string p = dir / "file";
         int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd >= 0) ::close(fd);
         return p;
       },
       MsgNotCommHandle},
      {"FIFO",
       [&] {
         std::string p = dir / "fifo";
         ::mkfifo(p.c_str(), 0644);
         return p;
       },
       MsgNotCommHandle},
  };
  TPtyPair pty;
  pty.BindCom(2);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPelComm32 comm;
    Configure(comm);
    TReceived got(comm);
    std::size_t fds = OpenDescriptorCount(), threads = ThreadCount();
    {
      TScopedEnv com1("PELCOMM_COM1", c.MakePath());
      ASSERT_NE(os::ResolveDeviceName("COM1").rfind("/dev/ttyS", 0), 0u) << "never this machine's own port";
      EXPECT_EQ(OpenError(comm), c.Message);
    }
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), fds);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_FALSE(comm.SendData("x", 1)) << "a refused open must not leave a transmit worker";
    // The same component then opens a real line and uses it.
    comm.CommPort = TvCommPort::Com2;
    ASSERT_EQ(OpenError(comm), "");
    ExpectLineWorks(comm, got, pty, "after the refusal");
    comm.ClosePort();
  }
}

// A device the user has no right to. Root passes file permissions, so then
// a child that has become another user tries, with a control that shows the
// same child gets in once the device is open to all.
TEST(OpenPort, RefusesADeviceTheUserMayNotOpen) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  const char* slave = pty.SlavePath().c_str();
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(slave, 0), 0);
    TScopedEnv com1("PELCOMM_COM1", slave);
    TPelComm32 comm;
    Configure(comm);
    std::size_t fds = OpenDescriptorCount();
    std::string error = OpenError(comm);
    if (error.empty()) GTEST_SKIP() << "this user may open any file (CAP_DAC_OVERRIDE)";
    EXPECT_EQ(error, MsgErrorOpening);
    EXPECT_EQ(OpenDescriptorCount(), fds);
    ASSERT_EQ(::chmod(slave, 0600), 0);
    EXPECT_EQ(OpenError(comm), "") << "the component stays usable";
    return;
  }
  const std::string nobody = "65534";
  ASSERT_EQ(::chmod(slave, 0600), 0);
  {
    TChildProcess child({PORT_CHILD, "--user", nobody, "open", pty.SlavePath()});
    std::optional<std::string> said = child.ReadLine(5s);
    if (said == "error: cannot change user") GTEST_SKIP() << "no other user to run a child as here";
    EXPECT_EQ(said, std::string("error: ") + MsgErrorOpening);
  }
  ASSERT_EQ(::chmod(slave, 0666), 0);
  TChildProcess control({PORT_CHILD, "--user", nobody, "open", pty.SlavePath()});
  EXPECT_EQ(control.ReadLine(5s), "open");
  control.CloseInput();
  EXPECT_EQ(control.ReadLine(5s), "released");
}

TEST(OpenPort, RefusesAPortAnotherComponentHolds) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TPelComm32 first, second;
  Configure(first);
  Configure(second);
  TReceived got(first);
  ASSERT_TRUE(first.OpenPort());

  std::size_t fds = OpenDescriptorCount();
  EXPECT_EQ(OpenError(second), MsgErrorOpening);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(OpenDescriptorCount(), fds);
  // The refused open must not have disturbed the holder's line.
  ExpectLineWorks(first, got, pty, "holder after the refusal");
  EXPECT_EQ(got.Hangups, 0);
}

// Another program holds the device: a child opens it through the component
// and keeps it until the test lets go.
TEST(OpenPort, RefusesAPortAnotherProcessHolds) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TChildProcess holder({PORT_CHILD, "open", pty.SlavePath()});
  ASSERT_EQ(holder.ReadLine(5s), "open") << "the child could not open the device";

  TPelComm32 comm;
  Configure(comm);
  std::size_t fds = OpenDescriptorCount();
  EXPECT_EQ(OpenError(comm), MsgErrorOpening);
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(OpenDescriptorCount(), fds);

  holder.CloseInput();  // it closes the port and ends
  ASSERT_EQ(holder.ReadLine(5s), "released");
  ASSERT_TRUE(holder.Wait(5s).has_value());
  // Once the other program has ended, the port is free again.
  EXPECT_EQ(OpenError(comm), "");
  EXPECT_TRUE(comm.IsOpen());
}

TEST(OpenPort, TwiceRaisesAndTheFirstOpenGoesOn) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TPelComm32 comm;
  Configure(comm);
  TReceived got(comm);
  ASSERT_TRUE(comm.OpenPort());

  std::size_t fds = OpenDescriptorCount();
  EXPECT_EQ(OpenError(comm), MsgAlreadyOpen);
  EXPECT_TRUE(comm.IsOpen());
  EXPECT_EQ(OpenDescriptorCount(), fds);
  ExpectLineWorks(comm, got, pty, "after the second open");
  EXPECT_EQ(got.Hangups, 0);
}

// Descriptor 0 stands for "closed": a program started with its standard
// input closed must still get a port it can use and close.
TEST(OpenPort, WorksWithStandardInputClosed) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TPelComm32 comm;
  Configure(comm);
  TReceived got(comm);
  int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ::close(0);  // the next descriptor opened is 0
  EXPECT_EQ(OpenError(comm), "");
  EXPECT_TRUE(comm.IsOpen());
  if (comm.IsOpen()) ExpectLineWorks(comm, got, pty, "standard input closed");
  comm.ClosePort();
  EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 left open";
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
}

TEST(OpenPort, AMissingDeviceLeavesTheComponentFreeToOpenAnother) {
  TNoRealPorts noPorts;  // COM1 stays missing
  TPtyPair pty;
  pty.BindCom(2);
  TPelComm32 comm;
  Configure(comm);
  TReceived got(comm);
  EXPECT_EQ(OpenError(comm), MsgErrorOpening);
  ASSERT_FALSE(comm.IsOpen());

  comm.CommPort = TvCommPort::Com2;
  ASSERT_EQ(OpenError(comm), "");
  EXPECT_TRUE(comm.IsOpen());
  ExpectLineWorks(comm, got, pty, "COM2");
}

// Each port opens the device its own variable names, and only that one: the
// other three point nowhere.
TEST(OpenPort, EachComPortFollowsItsVariable) {
  const std::pair<TvCommPort, int> ports[] = {
      {TvCommPort::Com2, 2}, {TvCommPort::Com3, 3}, {TvCommPort::Com4, 4}};
  for (auto [port, n] : ports) {
    SCOPED_TRACE("COM" + std::to_string(n));
    TNoRealPorts noPorts;
    TPtyPair pty;
    pty.BindCom(n);
    TPelComm32 comm;
    Configure(comm);
    TReceived got(comm);
    EXPECT_EQ(OpenError(comm), MsgErrorOpening) << "COM1 must not find this port";
    comm.CommPort = port;
    ASSERT_EQ(OpenError(comm), "");
    ExpectLineWorks(comm, got, pty, "bound port");
  }
}

// No descriptor left for the stop signal: OpenPort traces it, closes the
// device again and returns False instead of raising.
TEST(OpenPort, ReturnsFalseWhenTheStopSignalCannotBeMade) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  TPelComm32 comm;
  Configure(comm);
  TTempTrace trace;
  trace.On();
  TraceLine("before");  // the trace file is open before descriptors run out
  // Once opened and closed first: UndefinedBehaviorSanitizer checks the
  // device's type at its first call with a pipe of its own, which it could
  // not have below, and would report the call as one on a bad object.
  ASSERT_TRUE(comm.OpenPort());
  comm.ClosePort();
  std::size_t fds = OpenDescriptorCount();

  // Leave exactly one descriptor number free: the device gets it, the
  // event finds none.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool opened = true;
  std::string raised;
  try {
    opened = comm.OpenPort();
  } catch (const ECommsError& e) {
    raised = e.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(raised, "");
  EXPECT_FALSE(opened);
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(OpenDescriptorCount(), fds);
  EXPECT_TRUE(trace.Has(std::string("Unable to CreateEvent: GetLastError returned: \"") + std::strerror(EMFILE) +
                        "\""));
  EXPECT_TRUE(comm.OpenPort()) << "the device must have been let go";
}

// No thread to be had: the open raises its message, the port stays open
// until ClosePort, and that releases the device. The limit on threads
// binds only users other than root and counts all of a user's threads, so
// the child becomes a user no other process runs as.
TEST(OpenPort, AWorkerThatCannotBeStartedIsReportedAndCloseCleansUp) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "limiting a child to an exact number of threads needs a user of its own, which takes root";
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0666), 0);
  const std::pair<const char*, const char*> cases[] = {{"0", MsgNoReadThread}, {"1", MsgNoWriteThread}};
  for (auto [allowed, message] : cases) {
    SCOPED_TRACE(message);
    TChildProcess child({PORT_CHILD, "--user", "64999", "--threads-allowed", allowed, "open", pty.SlavePath()});
    std::optional<std::string> said = child.ReadLine(5s);
    if (said == "error: cannot change user" || said == "error: cannot limit threads")
      GTEST_SKIP() << "cannot limit a child's threads here: " << *said;
    EXPECT_EQ(said, std::string("error: ") + message);
    EXPECT_EQ(child.ReadLine(5s), "closed");
    std::optional<int> status = child.Wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "ended with wait status " << *status;

    TPelComm32 comm;
    Configure(comm);
    EXPECT_EQ(OpenError(comm), "") << "the device was left held";
  }
}
