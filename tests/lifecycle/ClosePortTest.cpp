// ClosePort and destruction: what is traced, that both workers have ended
// by the time the call returns, and that settings wait for the next open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PtyPair.h"
#include "Termios2Probe.h"
#include "Trace.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::size_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// The lines added to the trace since `from` lines were there.
std::vector<std::string> LinesSince(const TTempTrace& trace, std::size_t from) {
  auto lines = trace.Lines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

// True when `wanted` appears in `lines` in this order, other lines between allowed.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

speed_t LineSpeed(const TPtyPair& pty) {
  termios t{};
  if (::tcgetattr(pty.Master(), &t) != 0) return B0;
  return ::cfgetospeed(&t);
}

// The thread of this process with this name, or 0.
int ThreadNamed(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  int found = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = std::atoi(e->d_name);
  }
  ::closedir(dir);
  return found;
}

// Holds the thread it is sent to in a handler of SIGUSR2 until Release:
// the handler waits on a semaphore, which a handler may do.
class TSignalHold {
 public:
  TSignalHold() {
    ::sem_init(&Held, 0, 0);
    ::sem_init(&Released, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = [](int) {
      ::sem_post(&Held);
      while (::sem_wait(&Released) != 0) {
      }
    };
    ::sigemptyset(&sa.sa_mask);
    Installed = ::sigaction(SIGUSR2, &sa, &Old) == 0;
  }
  ~TSignalHold() {
    if (Installed) ::sigaction(SIGUSR2, &Old, nullptr);
    ::sem_destroy(&Held);
    ::sem_destroy(&Released);
  }
  // True once the thread is in the handler.
  bool Hold(int tid) {
    if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) != 0) return false;
    timespec deadline{};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    int r;
    while ((r = ::sem_timedwait(&Held, &deadline)) != 0 && errno == EINTR) {
    }
    return r == 0;
  }
  void Release() { ::sem_post(&Released); }
  bool Installed = false;

 private:
  static inline sem_t Held, Released;
  struct sigaction Old {};
};

// True while the thread sleeps in ppoll: not in the middle of a step,
// where it may hold a lock (the trace's) that the close needs too.
bool SleepsInPoll(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_ppoll;
}

class TPortOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    Pty.BindCom(1);
    Comm.BaudRate = TvBaudRate::___9600;
    Comm.DataBits = TvDataBits::_8;
  }
  TNoRealPorts NoPorts;
  TPtyPair Pty;
  TPelComm32 Comm;
  TTempTrace Trace;  // after Comm: construction clears the trace name
};

}  // namespace

TEST_F(TPortOnPty, ClosingAClosedPortTracesNothing) {
  Trace.On();
  Comm.ClosePort();
  EXPECT_EQ(FileSize(Trace.Path), 0u) << "never opened";

  ASSERT_TRUE(Comm.OpenPort());
  Comm.ClosePort();
  std::size_t afterFirstClose = FileSize(Trace.Path);
  EXPECT_GT(afterFirstClose, 0u);
  Comm.ClosePort();
  EXPECT_EQ(FileSize(Trace.Path), afterFirstClose) << "closed a second time";
  EXPECT_FALSE(Comm.IsOpen());
}

TEST_F(TPortOnPty, OpenAndCloseTraceTheirStepsInOrder) {
  Trace.On();
  ASSERT_TRUE(Comm.OpenPort());
  // The receive worker arms its error wait, then its read.
  ASSERT_TRUE(Await([&] { return Trace.Has("Waiting for data from comm connection."); }));
  EXPECT_TRUE(InOrder(Trace.Lines(),
                      {"Waiting for a CommEvent (Error) to occur.", "Waiting for data from comm connection."}));

  std::size_t before = Trace.Lines().size();
  TStderrCapture debugOutput;
  Comm.ClosePort();
  std::string stderrText = debugOutput.Take();
  // Read straight after the return: both workers' last lines must be there,
  // so ClosePort waited for each of them. The stop signal is shared, so the
  // transmit worker may end as soon as the receive worker is told to stop;
  // the receive worker has ended before the transmit worker is closed.
  auto lines = LinesSince(Trace, before);
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_TRUE(InOrder(lines, {"Stopping the Comm", "Closing Read Thread ", "Read thread shutting down",
                              "Closing Write Thread"}));
  EXPECT_TRUE(InOrder(lines, {"Stopping the Comm", "Closing Read Thread ", "Write thread shutting down"}));
  EXPECT_NE(stderrText.find("Time to Exit\n"), std::string::npos) << stderrText;
  EXPECT_FALSE(Comm.IsOpen());
}

TEST_F(TPortOnPty, CloseReleasesTheDeviceAndItsDescriptors) {
  std::size_t fds = OpenDescriptorCount();
  ASSERT_TRUE(Comm.OpenPort());
  EXPECT_GT(OpenDescriptorCount(), fds);
  Comm.ClosePort();
  EXPECT_EQ(OpenDescriptorCount(), fds);
  // Released for good: another component can take it now.
  TPelComm32 other;
  other.BaudRate = TvBaudRate::___9600;
  EXPECT_TRUE(other.OpenPort());
}

// A worker that has not ended 10 s after the stop (here the receive
// worker, held in its wait by a signal handler of the test's own) is let
// go: ClosePort returns, the device is free for the next open, and once the
// worker can go on it ends and frees what it holds.
TEST_F(TPortOnPty, AWorkerThatDoesNotEndIsLetGoAndTheDeviceFreed) {
  TSignalHold hold;
  ASSERT_TRUE(hold.Installed);
  Trace.On();  // before the count: the trace keeps its file open
  ASSERT_TRUE(Comm.OpenPort());
  Comm.ClosePort();
  const std::size_t fds = OpenDescriptorCount(), threads = ThreadCount();

  // Standard error on a pipe of the test's, where the worker's last line goes.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_TRUE(Comm.OpenPort());
  const int receiver = ThreadNamed("pelcomm-rx");
  ASSERT_GT(receiver, 0);
  int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ::dup2(pipe[1], STDERR_FILENO);
  // Held in its wait, as a handler of the program's own would find it on
  // a quiet line; held inside a trace line, it would hold the trace too.
  const bool sleeping = Await([&] { return SleepsInPoll(receiver); });
  const bool heldThere = sleeping && hold.Hold(receiver);
  if (!heldThere) {
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  ASSERT_TRUE(sleeping) << "the receive worker never went to sleep in its wait";
  ASSERT_TRUE(heldThere) << "the receive worker never ran the handler";
  Comm.ClosePort();

  EXPECT_FALSE(Comm.IsOpen());
  EXPECT_TRUE(Trace.Has("Read thread not exiting.  Terminating it."));
  EXPECT_TRUE(Trace.Has("Read thread let go: it ends on its own and frees what it holds."));
  EXPECT_FALSE(Trace.Has("Write thread not exiting.  Terminating it.")) << "the transmit worker was not held";
  {
    TPelComm32 other;
    other.BaudRate = TvBaudRate::___9600;
    EXPECT_TRUE(other.OpenPort()) << "the device is still held";
  }
  // The other component switched the trace off, and its file went with
  // it; on again, the worker's last lines open it anew.
  Trace.On();

  // Let the handler return: the worker sees the stop, says so, and ends.
  // Held meanwhile: the pipe's two ends and the saved standard error.
  hold.Release();
  const std::size_t held = 3;
  std::string tail;
  bool ended = Await([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) {
      tail.append(buf, static_cast<std::size_t>(n));
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return tail.find("Time to Exit") != std::string::npos && ThreadCount() == threads &&
           OpenDescriptorCount() == fds + held;
  });
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ASSERT_TRUE(ended) << "standard error ended with \"" << tail << "\", threads " << ThreadCount() << " ("
                     << threads << "), descriptors " << OpenDescriptorCount() + 1 << " (" << fds + held << ")";
  ::close(pipe[0]);
  ::close(pipe[1]);

  ASSERT_TRUE(Comm.OpenPort()) << "the component opens afresh";
  Comm.ClosePort();
}

TEST_F(TPortOnPty, ARateChangedWhileOpenWaitsForTheNextOpen) {
  speed_t found = LineSpeed(Pty);
  ASSERT_NE(found, B9600);
  ASSERT_TRUE(Comm.OpenPort());
  ASSERT_EQ(LineSpeed(Pty), B9600);
  Comm.BaudRate = TvBaudRate::___1200;
  // Something goes both ways, and still the line keeps its rate.
  TReceived got(Comm);
  Pty.Write("z", 1);
  ASSERT_TRUE(Await([&] { return got.ByteCount == 1; }));
  ASSERT_TRUE(Comm.SendData("y", 1));
  EXPECT_EQ(Pty.ReadExactly(1, 5s).size(), 1u);
  EXPECT_EQ(LineSpeed(Pty), B9600);

  Comm.ClosePort();
  EXPECT_EQ(LineSpeed(Pty), found) << "closing gives the line back as found, applying nothing new";
  ASSERT_TRUE(Comm.OpenPort());
  EXPECT_EQ(LineSpeed(Pty), B1200);
}

// A console, or a line other tools share, must not be left raw at our rate:
// the whole line state, rate included, is what it was before the open.
TEST(ClosePort, GivesTheLineBackAsFound) {
  struct TCase {
    const char* Name;
    std::function<bool(int master)> Prepare;
  };
  const TCase cases[] = {
      {"as the kernel makes it: cooked, 38400, XON/XOFF", [](int) { return true; }},
      {"raw at an odd rate with RTS/CTS",
       [](int master) {
         termios t{};
         if (::tcgetattr(master, &t) != 0) return false;
         ::cfmakeraw(&t);
         t.c_cflag |= CRTSCTS;
         return ::tcsetattr(master, TCSANOW, &t) == 0 && ostest::WriteKernelRate(master, 31250);
       }},
  };
  TNoRealPorts noPorts;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPtyPair pty;
    pty.BindCom(1);
    ASSERT_TRUE(c.Prepare(pty.Master()));
    ostest::TKernelLine found, during, after;
    ASSERT_TRUE(ostest::ReadKernelLine(pty.Master(), found));

    TPelComm32 comm;
    comm.BaudRate = TvBaudRate::__56000;
    TReceived got(comm);
    ASSERT_TRUE(comm.OpenPort());
    ASSERT_TRUE(ostest::ReadKernelLine(pty.Master(), during));
    EXPECT_NE(during, found) << "the open applied nothing, so the test shows nothing";
    pty.Write("in", 2);
    ASSERT_TRUE(Await([&] { return got.ByteCount == 2; }));
    ASSERT_TRUE(comm.SendData("out", 3));
    EXPECT_EQ(pty.ReadExactly(3, 5s).size(), 3u);
    comm.ClosePort();

    ASSERT_TRUE(ostest::ReadKernelLine(pty.Master(), after));
    EXPECT_EQ(after, found);
  }
}

// A loss seen just before the close belongs to the session that ended: a
// handler that closes the port on a hang-up must never close the next one.
TEST(ClosePort, AHangupOfTheEndedSessionNeverReachesTheNext) {
  TNoRealPorts noPorts;
  TPelComm32 comm;
  comm.BaudRate = TvBaudRate::___9600;
  int hangups = 0;
  comm.OnRequestHangup = [&](QObject*) { ++hangups; };
  TTempTrace trace;
  trace.On();
  {
    TPtyPair pty;
    pty.BindCom(1);
    ASSERT_TRUE(comm.OpenPort());
    pty.CloseMaster();
    // The receive worker has seen the loss and posted its request; no
    // event is processed here, so it still waits for the window.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!trace.Has("Read thread shutting down") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(trace.Has("Read thread shutting down"));
    comm.ClosePort();
  }
  TPtyPair next;
  next.BindCom(1);
  ASSERT_TRUE(comm.OpenPort());
  Pump(100ms);
  EXPECT_EQ(hangups, 0);
  comm.ClosePort();
}

// A program that ends with the port open destroys the component: the port
// is closed on the way, the workers are joined and the device is let go.
TEST(Destruction, WithThePortOpenClosesItCleanly) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  pty.BindCom(1);
  std::size_t fds = OpenDescriptorCount();
  auto comm = std::make_unique<TPelComm32>();
  comm->BaudRate = TvBaudRate::___9600;
  ASSERT_TRUE(comm->OpenPort());

  TStderrCapture debugOutput;
  comm.reset();
  EXPECT_NE(debugOutput.Take().find("Time to Exit\n"), std::string::npos);
  EXPECT_EQ(OpenDescriptorCount(), fds);

  TPelComm32 next;
  next.BaudRate = TvBaudRate::___9600;
  TReceived got(next);
  EXPECT_TRUE(next.OpenPort()) << "the device must be free after destruction";
  pty.Write("ok", 2);
  EXPECT_TRUE(Await([&] { return got.AllBytes() == "ok"; }));
}
