// monitor on a pseudo-terminal the test holds: every block is listed as it
// comes, a signal or --for ends it with the port closed and the line given
// back, a lost line ends it with 1.
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>

#include <string>

#include "Probe.h"
#include "PtyPair.h"

namespace {

using namespace headlesstest;

// The monitor says on standard error when the port is open, so bytes from
// then on are its to see.
void AwaitMonitoring(TProbe& probe, const std::string& device) {
  auto said = probe.ReadErrorLine(Deadline);
  ASSERT_TRUE(said) << "monitor never said it was listening; " << testsupport::StatusText(probe.Wait(0ms));
  EXPECT_TRUE(said->starts_with("cardprobe: monitoring " + device + " at ")) << *said;
}

termios LineOf(const testsupport::TPtyPair& pty) {
  termios t{};
  EXPECT_EQ(::tcgetattr(pty.Master(), &t), 0);
  return t;
}

class MonitorSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(MonitorSignalTest, ListsEachBlockAndEndsWithZeroOnTheSignal) {
  testsupport::TPtyPair pty;
  const termios before = LineOf(pty);
  ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh pseudo-terminal is in canonical mode";
  TProbe probe({"monitor", "--device", pty.SlavePath()});
  AwaitMonitoring(probe, pty.SlavePath());
  EXPECT_FALSE(LineOf(pty).c_lflag & ICANON) << "the open port is raw";

  for (const std::string text : {"hello", "again!"}) {
    pty.Write(text.data(), text.size());
    auto line = probe.ReadLine(Deadline);
    ASSERT_TRUE(line) << "no event for " << text;
    auto event = ParseHumanEvent(*line);
    ASSERT_TRUE(event) << *line;
    EXPECT_EQ(event->Dir, '<');
    EXPECT_TRUE(event->Rest.ends_with("  " + text)) << *line;
  }

  probe.Signal(GetParam());
  TRun run = Collect(probe);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  ASSERT_EQ(run.Lines.size(), 1u) << run.Show();
  const std::string name = std::string("SIG") + ::sigabbrev_np(GetParam());
  EXPECT_TRUE(run.Lines[0].starts_with("stopped by " + name + " after ")) << run.Show();
  EXPECT_TRUE(run.Lines[0].ends_with(": 2 blocks, 11 bytes")) << run.Show();
  // Closed the port's way: the line is given back as it was.
  const termios after = LineOf(pty);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

INSTANTIATE_TEST_SUITE_P(Signals, MonitorSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

TEST(Monitor, EndsAfterForWithJsonEventsAndSummary) {
  testsupport::TPtyPair pty;
  TProbe probe({"monitor", "--json", "--for", "1500", "--device", pty.SlavePath()});
  AwaitMonitoring(probe, pty.SlavePath());
  const unsigned char bytes[] = {0x21, 0x00, 0xFF};
  pty.Write(bytes, sizeof bytes);
  TRun run = Collect(probe);
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  ASSERT_EQ(run.Lines.size(), 2u) << run.Show();
  EXPECT_NE(run.Lines[0].find(R"("dir":"<","hex":"21 00 FF","text":"!\u0000)" "\xC3\xBF\""), std::string::npos)
      << run.Lines[0];
  EXPECT_NE(run.Lines[1].find(R"("status":null,"rtt_ms":null,"bytes":3,)"), std::string::npos) << run.Lines[1];
  EXPECT_NE(run.Lines[1].find(R"("verdict":"ended after )"), std::string::npos) << run.Lines[1];
}

// The line options are the ones the port is opened with. A pseudo-terminal
// keeps the rate and the stop bits, but always reads back as 8 bits without
// parity, so those two are not seen here: the monitor says so first.
TEST(Monitor, OpensTheLineWithTheGivenSettings) {
  testsupport::TPtyPair pty;
  TProbe probe({"monitor", "--baud", "19200", "--parity", "odd", "--data-bits", "7", "--stop-bits", "2",
                "--device", pty.SlavePath()});
  auto note = probe.ReadErrorLine(Deadline);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "cardprobe: " + pty.SlavePath() +
                       ": the line runs 19200 8N2, not the 19200 7O2 asked: the device kept 8 data bits and no parity");
  AwaitMonitoring(probe, pty.SlavePath());
  const termios t = LineOf(pty);
  EXPECT_EQ(::cfgetospeed(&t), B19200);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  probe.Signal(SIGINT);
  EXPECT_TRUE(Collect(probe).ExitedWith(0));
}

// cardprobe monitor | head: once nobody reads the output, the monitor ends
// at the next block with the port closed, and says that its record is cut
// short.
TEST(Monitor, EndsWhenItsOutputIsNoLongerRead) {
  testsupport::TPtyPair pty;
  const termios before = LineOf(pty);
  TProbe probe({"monitor", "--device", pty.SlavePath()});
  AwaitMonitoring(probe, pty.SlavePath());
  pty.Write("a", 1);
  ASSERT_TRUE(probe.ReadLine(Deadline));
  probe.CloseOutput();
  pty.Write("b", 1);
  TRun run = Collect(probe);
  EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
  EXPECT_NE(run.Err.find("cardprobe: standard output: Broken pipe\n"), std::string::npos) << run.Show();
  EXPECT_EQ(LineOf(pty).c_lflag, before.c_lflag) << "the port was not closed: the line is still raw";
}

// The reader's side going away is the end of a monitor, and not a clean one.
TEST(Monitor, ALostLineEndsWithOne) {
  testsupport::TPtyPair pty;
  TProbe probe({"monitor", "--device", pty.SlavePath()});
  AwaitMonitoring(probe, pty.SlavePath());
  pty.Write("x", 1);
  ASSERT_TRUE(probe.ReadLine(Deadline));
  pty.CloseMaster();
  TRun run = Collect(probe);
  ASSERT_TRUE(run.ExitedWith(1)) << run.Show();
  ASSERT_FALSE(run.Lines.empty());
  EXPECT_TRUE(run.Lines.back().starts_with("the line was lost after ")) << run.Show();
  EXPECT_TRUE(run.Lines.back().ends_with(": 1 block, 1 byte")) << run.Show();
}

}  // namespace
