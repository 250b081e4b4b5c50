// The process's own controlling terminal and the pseudo-terminal
// multiplexer are never a card reader: whatever name reaches them, the open
// fails with "Error opening com port", says why in the trace, and leaves the
// terminal as it was. Another terminal still opens in the same process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Await.h"
#include "ChildProcess.h"
#include "ComponentHarness.h"
#include "PortFixture.h"
#include "PtyPair.h"

using namespace testsupport;
using namespace std::chrono_literals;

TEST(OwnTerminal, TheControllingTerminalAndTheMultiplexerAreRefusedByAnyName) {
  TPtyPair terminal;  // the child's controlling terminal; the test holds its master
  // Held open here too, so the master sees no hang-up when the child ends.
  int slave = ::open(terminal.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);

  TTempTrace trace;
  TChildProcess child({GUARD_CHILD, "ctty", terminal.SlavePath(), trace.Path});
  std::vector<std::string> lines;
  while (std::optional<std::string> line = child.ReadLine(30s)) lines.push_back(*line);
  ASSERT_TRUE(child.Wait(10s).has_value()) << "the child did not end";

  const std::string own = terminal.SlavePath();
  const std::vector<std::string> paths{"/dev/tty", own, "/dev/ptmx", "/dev/pts/ptmx"};
  std::vector<std::string> expected;
  for (const std::string& path : paths)
    expected.insert(expected.end(), {path + ": error: Error opening com port", path + ": settings kept"});
  expected.push_back("other: both ways");
  EXPECT_EQ(lines, expected);

  const char* ownLine = ": it is the controlling terminal of this process";
  const char* muxLine = ": it is the pseudo-terminal multiplexer, not a line";
  if (::access("/dev/tty", F_OK) == 0) {  // a minimal container may lack it; the open fails anyway
    EXPECT_TRUE(trace.Has("Refusing /dev/tty" + std::string(ownLine)));
  }
  EXPECT_TRUE(trace.Has("Refusing " + own + ownLine));
  EXPECT_TRUE(trace.Has("Refusing /dev/ptmx" + std::string(muxLine)));
  // Mode 000 by default: only where it can be opened at all is it refused by us.
  if (::access("/dev/pts/ptmx", R_OK | W_OK) == 0) {
    EXPECT_TRUE(trace.Has("Refusing /dev/pts/ptmx" + std::string(muxLine)));
  }

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof after), 0) << "the terminal's settings were changed";
  EXPECT_TRUE(terminal.ReadAvailable(200ms).empty()) << "something was written to the terminal";
  ::close(slave);
}

// Only the caller's own is refused: a terminal that is another session's
// controlling terminal opens and carries data as any other line.
TEST(OwnTerminal, AnotherSessionsControllingTerminalOpensAndWorks) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  // A bare open in a session of its own makes the terminal that session's.
  TChildProcess holder({PORT_CHILD, "--setsid", "plain-open", pty.SlavePath()});
  ASSERT_EQ(holder.ReadLine(5s), "open");

  pelcomm::TPelComm32 comm;
  TReceived got(comm);
  ASSERT_TRUE(OpenOn(comm, pty));
  ASSERT_TRUE(comm.SendData("ping", 4));
  EXPECT_EQ(pty.ReadExactly(4, 5s), (std::vector<unsigned char>{'p', 'i', 'n', 'g'}));
  pty.Write("pong", 4);
  EXPECT_TRUE(Await([&] { return got.AllBytes() == "pong"; }, 5s)) << got.AllBytes();
  comm.ClosePort();

  // The proof that it was the holder's controlling terminal: the hang-up
  // of its master ends the holder.
  pty.CloseMaster();
  std::optional<int> status = holder.Wait(5s);
  ASSERT_TRUE(status.has_value()) << "the holder did not see the hang-up";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << "wait status " << *status;
}
