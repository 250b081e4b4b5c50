// A failed allocation ends a step, never the program: a worker gives up as
// after a failed LocalAlloc, with one hang-up; the close and the destruction
// go through whatever the heap says; and once memory is there again the
// port works as before. The allocations fail in a child process of its own
// (tests/child/FailingAllocator.cpp), which a crash cannot take the test with.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ComponentHarness.h"
#include "LineChildDriver.h"
#include "Program.h"
#include "PtyPair.h"
#include "TempDir.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The N of an answer such as "closed, N refused".
unsigned long RefusedIn(const std::optional<std::string>& answer) {
  if (!answer) return 0;
  std::size_t comma = answer->find(", ");
  return comma == std::string::npos ? 0 : std::strtoul(answer->c_str() + comma + 2, nullptr, 10);
}

bool FileHas(const std::string& path, const std::string& wanted) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line == wanted) return true;
  return false;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string LocalAllocLine = "LocalAlloc: GetLastError returned: \"Cannot allocate memory\"";

struct TTraceCase {
  const char* Name;
  bool Traced;
};
const TTraceCase TraceCases[] = {{"trace off", false}, {"trace on", true}};

}  // namespace

// The receive worker cannot have a block for what arrived: it gives up with
// one hang-up. The transmit worker needs no memory to write: it goes on.
TEST(FailedAllocations, AWorkerGivesUpWithOneHangupAndThePortWorksAgainAfter) {
  for (const TTraceCase& c : TraceCases) {
    SCOPED_TRACE(c.Name);
    TPtyPair pty;
    TTempDir dir;
    const std::string trace = c.Traced ? dir / "trace.txt" : "";
    TLineChildDriver child(pty, trace);
    ASSERT_EQ(child.Ask("open"), "open");
    ASSERT_EQ(child.Ask("fail workers"), "armed");

    pty.Write("abc", 3);
    EXPECT_TRUE(child.AwaitEvent("hangup")) << "the receive worker did not give up";
    EXPECT_EQ(child.Ask("send 78797a"), "sent");
    std::vector<unsigned char> out = pty.ReadExactly(3, 5s);
    EXPECT_EQ(std::string(out.begin(), out.end()), "xyz") << "the transmit worker stopped";
    EXPECT_EQ(child.Ask("close"), "closed");
    std::optional<std::string> disarmed = child.Ask("disarm");
    EXPECT_GE(RefusedIn(disarmed), 1u) << "no allocation was refused, so the case shows nothing: "
                                       << disarmed.value_or("no answer");
    int hangups = 0;
    for (const std::string& e : child.Events) hangups += e == "hangup";
    EXPECT_EQ(hangups, 1);
    if (c.Traced) {
      EXPECT_TRUE(FileHas(trace, LocalAllocLine));
    }

    ASSERT_EQ(child.Ask("open"), "open");
    child.ExpectBothWays(pty, "ping", "pong");
    {
      std::optional<int> status = child.Finish();
      EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
    }
    EXPECT_EQ(child.Unexpected, std::vector<std::string>{});
  }
}

// As a library user has the component: no debug sink set, so its lines go
// to standard error, "Time to Exit" among them. The first line it ever
// says is the receive worker's, at the close; with that worker's every
// allocation refused, saying it must not need the heap: it is said, and
// the close goes through instead of ending the program.
TEST(FailedAllocations, TheFirstDebugLineAtACloseNeedsNone) {
  TPtyPair pty;
  TTempDir dir;
  const std::string errors = dir / "stderr.txt";
  const int errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errorFd, 0);
  TLineChildDriver child(pty, "", errorFd);
  ::close(errorFd);
  ASSERT_EQ(child.Ask("open"), "open");
  pty.Write("abc", 3);
  ASSERT_TRUE(child.AwaitEvent("data 616263")) << "the block did not come";
  ASSERT_TRUE(FileText(errors).empty()) << "a line was said before the close: " << FileText(errors);
  ASSERT_EQ(child.Ask("fail workers"), "armed");
  EXPECT_EQ(child.Ask("close"), "closed") << "the process ended at the close";
  EXPECT_TRUE(child.Ask("disarm")) << "the process ended at the close";
  {
    std::optional<int> status = child.Finish();
    EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
  }
  EXPECT_TRUE(FileHas(errors, "Time to Exit")) << FileText(errors);
  int hangups = 0;
  for (const std::string& e : child.Events) hangups += e == "hangup";
  EXPECT_EQ(hangups, 0);
}

// Nothing the close or the destruction does may need the heap: with every
// allocation of the GUI thread refused, both go through, the port open or
// just closed, and a port opened afterwards works.
TEST(FailedAllocations, CloseAndDestructionNeedNone) {
  struct TCase {
    const char* Command;
    const char* Answer;
  };
  const TCase cases[] = {{"close failing", "closed"}, {"destroy failing", "destroyed"}};
  for (const TTraceCase& t : TraceCases)
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(t.Name) + ", " + c.Command);
      TPtyPair pty;
      TTempDir dir;
      TLineChildDriver child(pty, t.Traced ? dir / "trace.txt" : "");
      ASSERT_EQ(child.Ask("open"), "open");
      child.ExpectBothWays(pty, "in", "out");
      std::optional<std::string> answer = child.Ask(c.Command);
      ASSERT_TRUE(answer) << "no answer: the process ended";
      EXPECT_EQ(answer->substr(0, answer->find(',')), c.Answer) << *answer;
      // And once more with the port already closed.
      answer = child.Ask(c.Command);
      ASSERT_TRUE(answer) << "no answer: the process ended";
      EXPECT_EQ(answer->substr(0, answer->find(',')), c.Answer) << *answer;

      ASSERT_EQ(child.Ask("open"), "open");
      child.ExpectBothWays(pty, "again", "after");
      {
        std::optional<int> status = child.Finish();
        EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
      }
    }
}

// A send that cannot have its block fails as a refused post does: False,
// nothing on the line; the next one goes out.
TEST(FailedAllocations, ASendWithoutMemoryFailsAndTheNextGoesOut) {
  TPtyPair pty;
  TLineChildDriver child(pty);
  ASSERT_EQ(child.Ask("open"), "open");
  std::optional<std::string> answer = child.Ask("send failing 61");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->substr(0, answer->find(',')), "send failed") << *answer;
  EXPECT_GE(RefusedIn(answer), 1u);
  child.ExpectBothWays(pty, "q", "b");
  {
    std::optional<int> status = child.Finish();
    EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
  }
}
