// The diagnostic trace: silent without a file name, otherwise whole lines
// appended to the file, whichever thread writes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ComponentHarness.h"
#include "Trace.h"

namespace {

using pelcomm::TraceError;
using pelcomm::TraceFileName;
using pelcomm::TraceLine;

const std::string Enoent = "No such file or directory";

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (std::filesystem::temp_directory_path() / "cardprobe-trace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    Dir = dir;
    Path = Dir + "/trace.txt";
  }
  void TearDown() override {
    TraceFileName.clear();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(Path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Contents() const {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Dir, Path;
};

TEST_F(TraceTest, SilentWhileTheNameIsEmpty) {
  // The file is opened and written once, so a cached output is in place
  // when the name is cleared: clearing alone must silence it.
  TraceFileName = Path;
  TraceLine("before");
  TraceFileName.clear();

  std::string huge(100000, 'x');
  EXPECT_NO_THROW({
    TraceLine("silent");
    TraceLine(static_cast<const char*>(nullptr));
    TraceLine(huge);
    TraceError(2, "Unable to SetCommMask: ");
    TraceError(2);
    TraceError(-12345, "no text for this code: ");
    TraceError(2, huge.c_str());
  });

  TraceFileName = Path;
  TraceLine("after");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"before", "after"}));
}

TEST_F(TraceTest, NeverSetMeansNoFile) {
  TraceLine("nothing");
  TraceError(2, "nothing: ");
  EXPECT_FALSE(std::filesystem::exists(Path));
}

TEST_F(TraceTest, ErrorLineCarriesTheSystemTextInQuotes) {
  TraceFileName = Path;
  TraceError(2, "Unable to SetCommMask: ");
  TraceError(2);  // no prefix means an empty one
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Unable to SetCommMask: GetLastError returned: \"" + Enoent + "\"",
                         "GetLastError returned: \"" + Enoent + "\"",
                     }));
}

TEST_F(TraceTest, CodeWithoutSystemTextGivesOutOfMemory) {
  TraceFileName = Path;
  TraceError(-1, "Write WAIT_FAILED: ");
  TraceError(1 << 30, "Read WAIT_FAILED: ");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Write WAIT_FAILED: Out of memory",
                                               "Read WAIT_FAILED: Out of memory"}));
}

TEST_F(TraceTest, PercentSignsAndFormatDirectivesAreWrittenUnchanged) {
  TraceFileName = Path;
  const char* prefix = "100% done %s %d %n %% %x: ";
  TraceError(2, prefix);
  TraceLine(prefix);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         std::string(prefix) + "GetLastError returned: \"" + Enoent + "\"",
                         prefix,
                     }));
}

TEST_F(TraceTest, ErrorLineIsCutTo1023Characters) {
  const std::string tail = "GetLastError returned: \"" + Enoent + "\"";
  struct TCase {
    const char* what;
    std::size_t prefixLength;
  };
  const TCase cases[] = {
      {"fits exactly", 1023 - tail.size()},
      {"one over", 1024 - tail.size()},
      {"cut inside the system text", 1000},
      {"cut inside the prefix", 5000},
  };
  TraceFileName = Path;
  std::vector<std::string> expected;
  for (const TCase& c : cases) {
    std::string prefix(c.prefixLength, 'p');
    prefix.back() = ':';
    TraceError(2, prefix.c_str());
    expected.push_back((prefix + tail).substr(0, 1023));
  }
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_LE(lines[i].size(), 1023u);
    EXPECT_EQ(lines[i], expected[i]);
  }
}

TEST_F(TraceTest, PlainLineIsWrittenWhole) {
  TraceFileName = Path;
  std::string longLine(5000, 'L');
  TraceLine(longLine);
  EXPECT_EQ(Lines(), std::vector<std::string>{longLine});
}

TEST_F(TraceTest, LinesAreAppendedToAnExistingFile) {
  {
    std::ofstream out(Path, std::ios::binary);
    out << "from an earlier run\n";
  }
  TraceFileName = Path;
  TraceLine("Stopping the Comm");
  EXPECT_EQ(Contents(), "from an earlier run\nStopping the Comm\n");
}

TEST_F(TraceTest, SwitchingTheNameMovesTheOutput) {
  const std::string other = Dir + "/other.txt";
  TraceFileName = Path;
  TraceLine("first");
  TraceFileName = other;
  TraceLine("second");
  TraceFileName = Path;
  TraceLine("third");
  EXPECT_EQ(Contents(), "first\nthird\n");
  std::ifstream in(other);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "second");
}

TEST_F(TraceTest, SettingTheNameAgainReopensAFileRemovedMeanwhile) {
  TraceFileName = Path;
  TraceLine("first");
  TraceFileName.clear();
  std::filesystem::remove(Path);
  TraceFileName = Path;
  TraceLine("second");
  EXPECT_EQ(Contents(), "second\n");
}

TEST_F(TraceTest, LinesFromSeveralThreadsStayWhole) {
  constexpr int Threads = 4, PerThread = 2000;
  // Long enough that a torn write would show, distinct per thread and line.
  auto text = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(150 + (i % 50), static_cast<char>('a' + t));
  };
  TraceFileName = Path;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t)
    writers.emplace_back([t, &text] {
      for (int i = 0; i < PerThread; ++i) {
        // Half the threads go through TraceError, which builds its line first.
        if (t % 2)
          TraceError(2, (text(t, i) + " ").c_str());
        else
          TraceLine(text(t, i));
      }
    });
  for (auto& w : writers) w.join();

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
  std::vector<int> next(Threads, 0);
  std::size_t bad = 0;
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    if (std::sscanf(line.c_str(), "thread %d line %d", &t, &i) != 2 || t < 0 || t >= Threads) {
      ++bad;
      continue;
    }
    std::string want = text(t, i);
    if (t % 2) want += " GetLastError returned: \"" + Enoent + "\"";
    // Each thread's lines come out whole and in the order it wrote them.
    if (line != want || i != next[t]) ++bad;
    next[t] = i + 1;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(next, std::vector<int>(Threads, PerThread));
}

}  // namespace

namespace {

// A FIFO in the test's directory, with a reader of the test's when asked.
class TraceFifoTest : public TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    Fifo = Dir + "/trace.fifo";
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0) << std::strerror(errno);
  }
  void TearDown() override {
    if (Reader >= 0) ::close(Reader);
    TraceTest::TearDown();
  }
  void OpenReader() {
    Reader = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(Reader, 0) << std::strerror(errno);
  }
  // Fills the FIFO until it takes nothing more.
  void Fill() {
    int writer = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    char block[4096] = {};
    while (::write(writer, block, sizeof block) > 0) {
    }
    while (::write(writer, block, 1) > 0) {
    }
    ::close(writer);
  }
  std::string Drain() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(Reader, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  std::string Fifo;
  int Reader = -1;
};

// SIGPIPE caught and counted while in scope, so that one raised here shows
// instead of ending the test program.
class TCountedSigpipe {
 public:
  TCountedSigpipe() {
    Count = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { Count = Count + 1; };
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, &Old);
  }
  ~TCountedSigpipe() { ::sigaction(SIGPIPE, &Old, nullptr); }
  static inline volatile sig_atomic_t Count = 0;

 private:
  struct sigaction Old {};
};

bool SigpipePending() {
  sigset_t pending;
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  return ::sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

// Lines a full FIFO cannot take are dropped: said once when it starts, and
// how many when the trace is switched. Lines go in again once it has room.
TEST_F(TraceFifoTest, LinesAFullFifoCannotTakeAreCountedAndTheCountSaidAtTheSwitch) {
  OpenReader();
  Fill();
  testing::internal::CaptureStderr();
  TraceFileName = Fifo;
  for (int i = 0; i < 5; ++i) TraceLine("lost");
  TraceError(2, "lost too: ");
  TraceFileName.clear();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trace: " + Fifo + " cannot take a line at once (Resource temporarily unavailable); such lines are dropped\n"
            "trace: 6 lines dropped for " + Fifo + "\n");

  Drain();
  testing::internal::CaptureStderr();
  TraceFileName = Fifo;
  TraceLine("kept");
  TraceFileName.clear();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was dropped";
  EXPECT_EQ(Drain(), "kept\n");
}

// No reader yet: the open fails at once, which is said once; a later line
// opens it again once a reader has come.
TEST_F(TraceFifoTest, AFifoWithoutAReaderIsOpenedAtALaterLine) {
  testing::internal::CaptureStderr();
  TraceFileName = Fifo;
  TraceLine("nobody reads this");
  TraceLine("nor this");
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "trace: cannot write to " + Fifo + ": No such device or address\n");

  OpenReader();
  std::string got;
  EXPECT_TRUE(testsupport::WaitWithoutEvents([&] {
    TraceLine("found");
    got += Drain();
    return got.find("found\n") != std::string::npos;
  }));
  testing::internal::CaptureStderr();
  TraceFileName.clear();
  std::string counted = testing::internal::GetCapturedStderr();
  EXPECT_EQ(counted.rfind("trace: ", 0), 0u) << counted;
  EXPECT_NE(counted.find(" lines dropped for " + Fifo + "\n"), std::string::npos) << counted;
}

// A reader that has gone: the write fails with EPIPE and is dropped; the
// thread that wrote is sent no SIGPIPE, and one that was pending before
// stays pending, as it belongs to someone else.
TEST_F(TraceFifoTest, AReaderThatHasGoneRaisesNoSigpipe) {
  OpenReader();
  TraceFileName = Fifo;
  TraceLine("read");
  EXPECT_EQ(Drain(), "read\n");
  ::close(Reader);
  Reader = -1;

  TCountedSigpipe counted;
  testing::internal::CaptureStderr();
  TraceLine("to nobody");
  TraceError(2, "to nobody either: ");
  EXPECT_EQ(TCountedSigpipe::Count, 0);
  EXPECT_FALSE(SigpipePending());

  sigset_t pipe, old;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  ::pthread_kill(::pthread_self(), SIGPIPE);
  TraceLine("with one pending");
  EXPECT_TRUE(SigpipePending()) << "someone else's signal was taken";
  timespec now{0, 0};
  EXPECT_EQ(::sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  TraceFileName.clear();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trace: " + Fifo + " cannot take a line at once (Broken pipe); such lines are dropped\n"
            "trace: 3 lines dropped for " + Fifo + "\n");
  EXPECT_EQ(TCountedSigpipe::Count, 0);
}

// Switched off, the trace lets its file go at once: a FIFO's reader sees
// the end, though no line ever comes again to close it. Switched to
// another name, the old file goes at the new name's first line.
TEST_F(TraceFifoTest, SwitchedOffTheFileIsLetGoAtOnce) {
  OpenReader();
  TraceFileName = Fifo;
  TraceLine("last");
  EXPECT_EQ(Drain(), "last\n");
  TraceFileName.clear();
  char byte;
  EXPECT_EQ(::read(Reader, &byte, 1), 0) << "the FIFO is still held open: " << std::strerror(errno);

  TraceFileName = Fifo;
  TraceLine("again");
  EXPECT_EQ(Drain(), "again\n");
  TraceFileName = Dir + "/other.txt";
  EXPECT_EQ(::read(Reader, &byte, 1), -1) << "a switch alone closed the old file";
  TraceLine("elsewhere");
  EXPECT_EQ(::read(Reader, &byte, 1), 0);
}
