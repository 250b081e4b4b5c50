// Standard error on a pipe that nobody reads never holds the program: not
// the window's GUI thread, not a command's wait for its signals, not a
// worker. A line it cannot take at once is dropped and counted, and the
// count is said once it takes lines again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Await.h"
#include "Pipe.h"
#include "Probe.h"
#include "PtyPair.h"

using namespace headlesstest;
using namespace testsupport;

namespace {

// Fills the pipe until it takes no more, as a reader that stopped long ago
// leaves it.
void Fill(const TPipe& pipe) {
  const int flags = ::fcntl(pipe.Write(), F_GETFL);
  ::fcntl(pipe.Write(), F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(pipe.Write(), block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  ::fcntl(pipe.Write(), F_SETFL, flags);
}

// Everything the pipe holds now.
std::string Drain(const TPipe& pipe) {
  const int flags = ::fcntl(pipe.Read(), F_GETFL);
  ::fcntl(pipe.Read(), F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe.Read(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::fcntl(pipe.Read(), F_SETFL, flags);
  return text;
}

bool Raw(const TPtyPair& pty) {
  termios t{};
  return ::tcgetattr(pty.Master(), &t) == 0 && !(t.c_lflag & ICANON);
}

struct TCase {
  const char* Name;
  std::vector<std::string> Args;
  bool Full;  // the pipe full from the start; else empty, with a line longer than it holds
  int Exit;
};

}  // namespace

// Each says what it has to say and ends with its status, whatever standard
// error takes: an open failure, a usage error whose line is longer than a
// pipe holds, the window's transcript refused (after Qt's own warnings).
TEST(StandardErrorStall, EveryFaceEndsWithItsStatus) {
  const std::string huge(100 * 1024, '9');
  const TCase cases[] = {
      {"check's open failure", {"check", "--device", "/nonexistent/reader"}, true, 3},
      {"a usage error of 100 KB", {"check", "--baud", huge}, false, 2},
      {"the window's transcript", {"-platform", "offscreen", "--transcript", "/nonexistent/dir/w.log"}, true, 2},
      {"the window's 100 KB transcript name", {"-platform", "offscreen", "--transcript", "/nonexistent/" + huge}, false,
       2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPipe err;
    if (c.Full) Fill(err);
    TProbe probe(c.Args, {{"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", std::nullopt}}, -1, err.Write());
    err.CloseWrite();
    const std::optional<int> status = probe.Wait(Deadline);
    EXPECT_TRUE(ExitedWith(status, c.Exit)) << StatusText(status);
    if (!c.Full) {
      // What went out is whole lines, the long one cut and saying so.
      const std::string said = Drain(err);
      EXPECT_TRUE(said.ends_with("\n")) << said.substr(0, 200);
      EXPECT_NE(said.find(" [cut]\n"), std::string::npos) << said.substr(0, 200);
      EXPECT_LT(said.size(), 64u * 1024) << said.substr(0, 200);
    }
  }
}

// The monitor with nowhere to say that it listens still lists every block
// and ends on the signal; the lines dropped are counted once the reader
// comes back.
TEST(StandardErrorStall, TheMonitorListsAndEndsOnItsSignalAndCountsWhatWasDropped) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    TPipe err;
    Fill(err);
    TPtyPair pty;
    TProbe probe({"monitor", "--device", pty.SlavePath()}, {}, -1, err.Write());
    err.CloseWrite();
    ASSERT_TRUE(Await([&] { return Raw(pty); }, Deadline)) << "the port was never opened";
    pty.Write("hello", 5);
    const std::optional<std::string> line = probe.ReadLine(Deadline);
    ASSERT_TRUE(line) << "no event: " << StatusText(probe.Wait(0ms));
    EXPECT_TRUE(line->ends_with("  hello")) << *line;

    const std::string before = Drain(err);
    EXPECT_EQ(before.find("cardprobe: monitoring"), std::string::npos) << "a line went out while the pipe was full";
    probe.Signal(sig);
    TRun run = Collect(probe);
    EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
    ASSERT_EQ(run.Lines.size(), 1u) << run.Show();
    EXPECT_TRUE(run.Lines[0].starts_with(std::string("stopped by SIG") + ::sigabbrev_np(sig))) << run.Show();
    const std::string after = Drain(err);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(after, count,
                                  std::regex("cardprobe: standard error: ([0-9]+) lines? dropped \\(it took none of "
                                             "them at once\\)\n")))
        << after;
    EXPECT_GE(std::stoi(count[1]), 1) << after;
  }
}
