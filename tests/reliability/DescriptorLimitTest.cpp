// Descriptors running out never give a port that opens and then drops
// what is sent or received: under a real RLIMIT_NOFILE, with only so many
// numbers left after the device, the open either fails with its message
// and a trace line, or the port works both ways. Either way the component
// opens and works once descriptors are free again, and holds none it did
// not hold before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ComponentHarness.h"
#include "PelComm32.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct TLimitCase {
  const char* Name;
  int Free;          // numbers left after the device's; -1: none for the device either
  const char* When;  // "construct": the window was made before the limit; "open": under it
  const char* Outcome;
  const char* TracePrefix;  // the failure's trace line, before the system's text; none when it opens
};

std::ostream& operator<<(std::ostream& os, const TLimitCase& c) { return os << c.Name; }

class DescriptorLimit : public ::testing::TestWithParam<TLimitCase> {};

TEST_P(DescriptorLimit, TheOpenFailsAloudOrThePortWorksBothWays) {
  const TLimitCase& c = GetParam();
  TTempTrace trace;
  TChildProcess child({GUARD_CHILD, "limits", std::to_string(c.Free), c.When, trace.Path});
  std::vector<std::string> lines;
  while (std::optional<std::string> line = child.ReadLine(30s)) lines.push_back(*line);
  ASSERT_TRUE(child.Wait(10s).has_value()) << "the child did not end";

  const bool opens = std::string(c.Outcome) == "open";
  std::vector<std::string> expected{c.Outcome};
  // A port left open by a failed worker refuses every send, loudly.
  if (opens)
    expected.push_back("limited: both ways");
  else if (std::string(c.Outcome).starts_with("error: Unable"))
    expected.push_back("limited: SendData returned False");
  expected.insert(expected.end(), {"after: open", "after: both ways", "leaked: none"});
  EXPECT_EQ(lines, expected);

  if (c.TracePrefix) {
    EXPECT_TRUE(trace.Has(std::string(c.TracePrefix) + "GetLastError returned: \"" + std::strerror(EMFILE) + "\""))
        << "no trace line for " << c.TracePrefix;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, DescriptorLimit,
    ::testing::Values(
        TLimitCase{"NoneForTheDevice", -1, "construct", "error: Error opening com port", "Unable to open the device: "},
        TLimitCase{"NoneForTheStopSignal", 0, "construct", "false", "Unable to CreateEvent: "},
        TLimitCase{"NoneForTheWriteQueue", 1, "construct", "error: Unable to create Write thread",
                   "Unable to create Write thread"},
        TLimitCase{"JustEnough", 2, "construct", "open", nullptr},
        TLimitCase{"OneToSpare", 3, "construct", "open", nullptr},
        TLimitCase{"NoWindowNoStopSignal", 0, "open", "false", "Unable to CreateEvent: "},
        TLimitCase{"NoWindowAtConstructionNorAtOpen", 1, "open", "error: Unable to create Read thread",
                   "Unable to create Read thread"},
        // The window takes two: its queue's, and the one its receive worker
        // sleeps on while the window is full.
        TLimitCase{"HalfAWindowAtOpen", 2, "open", "error: Unable to create Read thread",
                   "Unable to create Read thread"},
        TLimitCase{"WindowMadeAtOpenNoWriteQueue", 3, "open", "error: Unable to create Write thread",
                   "Unable to create Write thread"},
        TLimitCase{"WindowMadeAtOpen", 4, "open", "open", nullptr},
        TLimitCase{"WindowMadeAtOpenOneToSpare", 5, "open", "open", nullptr}),
    [](const ::testing::TestParamInfo<TLimitCase>& info) { return std::string(info.param.Name); });

}  // namespace
