// Nothing outside the line stops the port or ends the program: a trace on
// a FIFO that nobody reads yet, one whose reader stops reading or goes
// away, and standard error in the same states. The port opens, carries
// data both ways and closes as ever; standard error hears once what became
// of the trace; SIGPIPE, which the program leaves at its default, ends
// nothing. Each case runs in a child process, so a hang is a deadline
// missed, not a test that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LineChildDriver.h"
#include "Pipe.h"
#include "Program.h"
#include "PtyPair.h"
#include "TempDir.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Fills what fd writes to until it takes nothing more, without waiting.
void Fill(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096] = {};
  while (::write(fd, block, sizeof block) > 0) {
  }
  while (::write(fd, block, 1) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Whatever fd has now, without waiting.
std::string Available(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 0) != 1 || !(pf.revents & POLLIN)) return text;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// All of fd up to its end.
std::string Rest(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::vector<std::string> LinesStarting(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind(start, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// The one report of lines dropped for this trace, with a count above 0.
void ExpectDroppedReportedOnce(const std::string& errors, const std::string& trace) {
  std::vector<std::string> reports = LinesStarting(errors, "trace: ");
  int dropped = 0;
  for (const std::string& r : reports) {
    unsigned long long count = 0;
    char rest[4096] = {};
    if (std::sscanf(r.c_str(), "trace: %llu lines dropped for %4095[^\n]", &count, rest) == 2) {
      ++dropped;
      EXPECT_GT(count, 0u) << r;
      EXPECT_EQ(rest, trace) << r;
    }
  }
  EXPECT_EQ(dropped, 1) << errors;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

void ExpectExitedCleanly(TLineChildDriver& child) {
  std::optional<int> status = child.Finish();
  EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
}

class TraceNeverStopsThePort : public ::testing::Test {
 protected:
  void SetUp() override {
    Fifo = Dir / "trace.fifo";
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0) << std::strerror(errno);
  }
  // Reads the FIFO without waiting, held open for the test's lifetime.
  int OpenReader() {
    Reader = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(Reader, 0) << std::strerror(errno);
    return Reader;
  }
  void TearDown() override {
    if (Reader >= 0) ::close(Reader);
  }

  TPtyPair Pty;
  TTempDir Dir;
  std::string Fifo;
  int Reader = -1;
  TPipe Errors;  // the child's standard error
};

}  // namespace

// Without a reader the FIFO cannot be opened: that is said once, every line
// meanwhile is dropped, and once a reader comes the lines reach it.
TEST_F(TraceNeverStopsThePort, AFifoWithoutAReader) {
  TLineChildDriver child(Pty, Fifo, Errors.Write());
  Errors.CloseWrite();
  ASSERT_EQ(child.Ask("open"), "open");
  child.ExpectBothWays(Pty, "in", "out");
  ASSERT_EQ(child.Ask("close"), "closed");
  ASSERT_EQ(child.Ask("open"), "open");
  child.ExpectBothWays(Pty, "twice", "again");

  OpenReader();
  std::string traced;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       traced.find("Writing to comm port\n") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    child.ExpectBothWays(Pty, "more", "lines");
    traced += Available(Reader);
  }
  EXPECT_NE(traced.find("Writing to comm port\n"), std::string::npos) << "the trace was never opened again";
  ASSERT_EQ(child.Ask("close"), "closed");
  ExpectExitedCleanly(child);

  const std::string errors = Rest(Errors.Read());
  EXPECT_EQ(Count(LinesStarting(errors, "trace: "), "trace: cannot write to " + Fifo + ": No such device or address"),
            1)
      << errors;
  ExpectDroppedReportedOnce(errors, Fifo);
}

// A reader that stops reading: once the FIFO is full, lines are dropped,
// which is said once; when it reads again, the lines come again.
TEST_F(TraceNeverStopsThePort, AFifoNobodyReads) {
  OpenReader();
  {
    int writer = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    Fill(writer);
    ::close(writer);
  }
  TLineChildDriver child(Pty, Fifo, Errors.Write());
  Errors.CloseWrite();
  ASSERT_EQ(child.Ask("open"), "open");
  child.ExpectBothWays(Pty, "in", "out");
  ASSERT_EQ(child.Ask("close"), "closed");

  Available(Reader);  // the reader catches up
  ASSERT_EQ(child.Ask("open"), "open");
  ASSERT_EQ(child.Ask("close"), "closed");
  EXPECT_NE(Available(Reader).find("Stopping the Comm\n"), std::string::npos);
  ExpectExitedCleanly(child);

  const std::string errors = Rest(Errors.Read());
  EXPECT_EQ(Count(LinesStarting(errors, "trace: "),
                  "trace: " + Fifo + " cannot take a line at once (Resource temporarily unavailable); such lines are dropped"),
            1)
      << errors;
  ExpectDroppedReportedOnce(errors, Fifo);
}

// A reader that has gone: every write to the FIFO fails with EPIPE, on the
// GUI thread too, and SIGPIPE ends nothing.
TEST_F(TraceNeverStopsThePort, AFifoWhoseReaderHasGone) {
  OpenReader();
  TLineChildDriver child(Pty, Fifo, Errors.Write());
  Errors.CloseWrite();
  ASSERT_EQ(child.Ask("open"), "open");
  std::string traced;
  for (auto end = std::chrono::steady_clock::now() + 5s; traced.empty() && std::chrono::steady_clock::now() < end;) {
    pollfd pf{Reader, POLLIN, 100};
    ::poll(&pf, 1, 100);
    traced += Available(Reader);
  }
  ASSERT_FALSE(traced.empty()) << "the trace was never opened";
  ::close(Reader);
  Reader = -1;

  child.ExpectBothWays(Pty, "in", "out");
  ASSERT_EQ(child.Ask("close"), "closed");
  ASSERT_EQ(child.Ask("open"), "open");
  child.ExpectBothWays(Pty, "still", "works");
  ExpectExitedCleanly(child);

  const std::string errors = Rest(Errors.Read());
  EXPECT_EQ(Count(LinesStarting(errors, "trace: "),
                  "trace: " + Fifo + " cannot take a line at once (Broken pipe); such lines are dropped"),
            1)
      << errors;
  ExpectDroppedReportedOnce(errors, Fifo);
}

// Standard error that cannot take a line: "Time to Exit" and the trace's
// reports are dropped, and neither the close nor the program's end waits
// or dies for it.
TEST_F(TraceNeverStopsThePort, StandardErrorThatCannotTakeALine) {
  struct TCase {
    const char* Name;
    std::function<void(TPipe&)> Prepare;
  };
  const TCase cases[] = {
      {"its reader has gone", [](TPipe& p) { p.CloseRead(); }},
      {"nobody reads it and it is full", [](TPipe& p) { Fill(p.Write()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPipe errors;
    c.Prepare(errors);
    // The trace's FIFO has no reader, so there is something to report.
    TLineChildDriver child(Pty, Fifo, errors.Write());
    errors.CloseWrite();
    ASSERT_EQ(child.Ask("open"), "open");
    child.ExpectBothWays(Pty, "in", "out");
    ASSERT_EQ(child.Ask("close"), "closed");
    ASSERT_EQ(child.Ask("open"), "open");
    child.ExpectBothWays(Pty, "again", "fine");
    ExpectExitedCleanly(child);
  }
}
