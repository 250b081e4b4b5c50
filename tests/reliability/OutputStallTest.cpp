// A reader of the output that is slow or takes nothing never holds the
// program: the monitor goes on answering signals and --for, a reader that
// keeps up on average gets every block, and one that falls a bound behind
// ends the run with 4 and one line, with the port closed the port's way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ComponentHarness.h"
#include "Feeder.h"
#include "Probe.h"
#include "PtyPair.h"
#include "StreamPattern.h"
#include "TempDir.h"

using namespace headlesstest;
using namespace testsupport;

namespace {

constexpr std::uint64_t Seed = 0x5710C0DE;

tcflag_t LocalModes(const TPtyPair& pty) {
  termios t{};
  EXPECT_EQ(::tcgetattr(pty.Master(), &t), 0);
  return t.c_lflag;
}

void AwaitMonitoring(TProbe& probe) {
  auto said = probe.ReadErrorLine(Deadline);
  ASSERT_TRUE(said && said->starts_with("cardprobe: monitoring ")) << (said ? *said : "nothing on standard error");
}

int Unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

// The line floods, the output is never read: standard output's pipe, or a
// transcript FIFO whose reader is there but takes nothing.
TEST(OutputStall, AnOutputNobodyReadsEndsAFloodedMonitorWithFour) {
  TTempDir temp;
  ASSERT_FALSE(temp.Path.empty());
  for (const bool transcript : {false, true}) {
    SCOPED_TRACE(transcript ? "transcript" : "standard output");
    TPtyPair pty;
    const tcflag_t before = LocalModes(pty);
    std::vector<std::string> args{"monitor", "--device", pty.SlavePath()};
    const std::string fifo = temp / "unread.fifo";
    int reader = -1, out = -1;
    if (transcript) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0) << std::strerror(errno);
      args.insert(args.end(), {"--transcript", fifo});
      out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    TProbe probe(args, {}, out);
    if (out >= 0) ::close(out);
    AwaitMonitoring(probe);
    TFeeder flood(pty.Master(), std::uint64_t{1} << 30, Seed);
    flood.Start();
    TRun run = Collect(probe);
    flood.Stop();
    EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
    const std::string name = transcript ? "transcript " + fifo : "standard output";
    EXPECT_EQ(OwnErrorLines(run.Err),
              std::vector<std::string>{"cardprobe: " + name + ": the reader does not keep up: 1024 KiB wait unread"})
        << run.Show();
    EXPECT_EQ(LocalModes(pty), before) << "the port was not closed: the line is still raw";
    if (reader >= 0) ::close(reader);
    ::unlink(fifo.c_str());
  }
}

// Standard output's pipe is full and nobody reads it, below the bound:
// signals and --for still end the run, which waits a while for the reader
// and then says what was not written. A second signal ends the wait.
TEST(OutputStall, SignalsAndForEndAMonitorWhoseOutputIsStuck) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Extra;  // cardprobe's options
    std::vector<int> Signals;
    const char* Why;  // how the line on standard error ends
  } cases[] = {
      {"SIGTERM", {}, {SIGTERM}, " bytes not written: the reader took nothing for 2000 ms"},
      {"--for", {"--for", "500"}, {}, " bytes not written: the reader took nothing for 2000 ms"},
      {"SIGINT twice", {}, {SIGINT, SIGINT}, " bytes not written: stopped by SIGINT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPtyPair pty;
    const tcflag_t before = LocalModes(pty);
    // --debug: the close says "Time to Exit", which the second signal waits for.
    std::vector<std::string> args{"monitor", "--debug", "--device", pty.SlavePath()};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    TProbe probe(args);
    AwaitMonitoring(probe);
    // About four times as much output as input: more than a pipe holds,
    // far less than the bound.
    TFeeder burst(pty.Master(), 64 * 1024, Seed);
    burst.Start();
    // A pipe of 64 KiB takes less than that of lines written piece by piece.
    ASSERT_TRUE(WaitWithoutEvents([&] { return burst.Written() == 64 * 1024 && Unread(probe.OutputFd()) >= 40000; },
                                  Deadline))
        << "the output never filled its pipe: " << Unread(probe.OutputFd());
    for (std::size_t i = 0; i < c.Signals.size(); ++i) {
      // The second once the port is closed and the wait for the reader begun.
      if (i > 0) {
        std::optional<std::string> line;
        while ((line = probe.ReadErrorLine(Deadline)) && *line != "Time to Exit") {
        }
        ASSERT_TRUE(line) << "the port was never closed";
      }
      probe.Signal(c.Signals[i]);
    }
    auto status = probe.Wait(Deadline);
    burst.Stop();
    const std::string err = probe.Errors();
    EXPECT_TRUE(ExitedWith(status, 4)) << StatusText(status) << "\n" << err;
    auto own = OwnErrorLines(err);
    ASSERT_EQ(own.size(), 1u) << err;
    EXPECT_TRUE(own[0].starts_with("cardprobe: standard output: ")) << own[0];
    EXPECT_TRUE(own[0].ends_with(c.Why)) << own[0];
    EXPECT_EQ(LocalModes(pty), before) << "the port was not closed: the line is still raw";
  }
}

// A reader that pauses but keeps up on average (400 KB/s against some
// 200 KB/s of output) gets every byte, in order, and the run its status.
TEST(OutputStall, ASlowReaderThatKeepsUpGetsEveryBlock) {
  constexpr std::uint64_t Total = 60 * 1024;
  TPtyPair pty;
  TProbe probe({"monitor", "--for", "3000", "--device", pty.SlavePath()});
  AwaitMonitoring(probe);
  TFeeder paced(pty.Master(), Total, Seed, TPace{1024, std::chrono::milliseconds(20)});
  paced.Start();
  TStreamCheck check(Seed);
  std::vector<std::string> lines;
  std::size_t sincePause = 0;
  while (auto line = probe.ReadLine(Deadline)) {
    lines.push_back(*line);
    if (auto event = ParseHumanEvent(*line); event && event->Dir == '<') {
      std::istringstream hex(event->Rest.substr(0, event->Rest.find("  ")));
      for (std::string byte; hex >> byte;) {
        const auto b = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
        check.Take(&b, 1);
      }
    }
    if ((sincePause += line->size() + 1) >= 8192) {
      sincePause = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the slow reader
    }
  }
  paced.Stop();
  auto status = probe.Wait(Deadline);
  EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status) << "\n" << probe.Errors();
  EXPECT_EQ(check.Count, Total);
  EXPECT_EQ(check.FirstMismatch, UINT64_MAX);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" blocks, " + std::to_string(Total) + " bytes")) << lines.back();
}
