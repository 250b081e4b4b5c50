// The tests' own child processes are waited for with a deadline whether or
// not the kernel has pidfd_open (valgrind and some container kernels lack
// it): a wait returns the status once the child ends, and nothing while it
// runs.
#include <gtest/gtest.h>

#include <chrono>

#include "ChildProcess.h"
#include "ExitWatch.h"
#include "Program.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct TFallback {
  explicit TFallback(bool on) { TExitWatch::ForceFallback(on); }
  ~TFallback() { TExitWatch::ForceFallback(false); }
};

}  // namespace

TEST(ChildWait, AWaitEndsWithTheChildOnPidfdOrWithout) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without pidfd_open" : "pidfd");
    TFallback forced(fallback);
    EXPECT_EQ(TExitWatch(::getpid()).OnPidfd(), !fallback);

    TChildProcess cat({"/bin/cat"});
    EXPECT_FALSE(cat.Wait(50ms)) << "a child that runs has no status";
    cat.CloseInput();
    auto status = cat.Wait(10s);
    EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
    EXPECT_EQ(cat.Wait(0ms), status) << "a second wait gives the same status";

    TProgram program("/bin/sleep", {"60"});
    EXPECT_FALSE(program.Wait(50ms));
    program.Signal(SIGTERM);
    status = program.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(StatusText(status), "SIGTERM");

    // Left running: the end of scope kills and reaps it, and does not hang.
    TChildProcess running({"/bin/cat"});
  }
}
