// The diagnostic trace: silent without a file name, otherwise whole lines
// appended to the file, whichever thread writes them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
