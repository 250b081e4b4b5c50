// The component's debugger output ("Time to Exit" at a close) goes to
// standard error unless the program sends it to a function of its own or
// nowhere, and back.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ComponentHarness.h"
#include "PelComm32.h"
#include "PortFixture.h"
#include "PtyPair.h"

using namespace testsupport;

namespace {

// Standard error again at the end, whatever a case left.
struct TDefaultAfter {
  ~TDefaultAfter() { pelcomm::SetDebugOutput(pelcomm::StandardErrorDebugOutput); }
};

}  // namespace

TEST(DebugOutput, GoesWhereTheProgramSendsIt) {
  TNoRealPorts noPorts;
  TDefaultAfter restore;
  std::mutex lock;
  std::vector<std::string> lines;
  bool onAWorker = false;
  const std::thread::id gui = std::this_thread::get_id();
  auto collect = [&](const char* line) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(line);
    onAWorker = std::this_thread::get_id() != gui;
  };
  struct TCase {
    const char* Name;
    pelcomm::TDebugOutput Output;
    std::vector<std::string> Collected;
    const char* OnStandardError;
  } cases[] = {
      {"a function of the program's", collect, {"Time to Exit"}, ""},
      {"nowhere", nullptr, {}, ""},
      {"a function that throws", [](const char*) { throw std::runtime_error("no"); }, {}, ""},
      {"back to standard error", pelcomm::StandardErrorDebugOutput, {}, "Time to Exit\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    lines.clear();
    pelcomm::SetDebugOutput(c.Output);
    TPtyPair pty;
    pelcomm::TPelComm32 comm;
    ASSERT_TRUE(OpenOn(comm, pty));
    TStderrCapture err;
    comm.ClosePort();
    EXPECT_EQ(err.Take(), c.OnStandardError);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(lines, c.Collected);
  }
  EXPECT_TRUE(onAWorker) << "the receive worker says it, on its own thread";
}
