// cardprobe ignores SIGPIPE in every face, from the start of main: standard
// error, standard output or a trace on a pipe whose reader has gone is a
// failed write, never the end of the program (status 141).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "Program.h"
#include "PtyPair.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Whether the process's ignored signals (SigIgn in /proc) include sig.
bool Ignores(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigIgn:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

}  // namespace

TEST(Sigpipe, EveryFaceOfTheProgramIgnoresIt) {
  TPtyPair pty;
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
  };
  const TCase cases[] = {
      {"the window", {}},
      {"without a window", {"monitor", "--device", pty.SlavePath()}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Started with SIGPIPE at its default: whatever ignores it is the program.
    TProgram program(CARDPROBE_PATH, c.Args,
                     {{"QT_QPA_PLATFORM", "offscreen"}, {"PELCOMM_COM1", TNoRealPorts::Missing}});
    ASSERT_GT(program.ProcessId(), 0);
    // As long as a sanitizer build may take to start.
    EXPECT_TRUE(WaitWithoutEvents([&] { return Ignores(program.ProcessId(), SIGPIPE); }, 30s))
        << program.Errors();
    EXPECT_FALSE(program.Wait(0ms)) << "it ended: " << program.Errors();
  }
}
