// How the receive worker ends: told to stop while idle or while data pours
// in, or because the other side of the line went away.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Await.h"
#include "ComponentHarness.h"
#include "PelCommTypes.h"
#include "PortFixture.h"

using namespace pelcomm;
using namespace testsupport;
using namespace std::chrono_literals;

TEST_F(TOpenPort, CloseWhileIdleSaysTimeToExitAndPostsNoHangup) {
  TStderrCapture debugOutput;
  auto t0 = std::chrono::steady_clock::now();
  Comm.ClosePort();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "the idle read did not see the stop signal";
  EXPECT_NE(debugOutput.Take().find("Time to Exit\n"), std::string::npos);
  Pump(100ms);  // whatever the workers posted before they ended arrives now
  EXPECT_EQ(Got.Hangups, 0);
  EXPECT_TRUE(Got.Log.empty());
}

// A stream that keeps every read completing at once must not keep the
// worker from seeing the stop signal.
TEST_F(TOpenPort, CloseWhileDataStreamsInReturnsPromptly) {
  Trace.On();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::string chunk(4096, 'x');
    while (!stop) {
      if (::write(Pty.Master(), chunk.data(), chunk.size()) < 0) {
        pollfd pf{Pty.Master(), POLLOUT, 0};
        ::poll(&pf, 1, 10);
      }
    }
  });
  bool streaming = Await([&] { return Got.ByteCount > 3 * ReadBufferSize; });
  auto t0 = std::chrono::steady_clock::now();
  Comm.ClosePort();
  auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  writer.join();

  ASSERT_TRUE(streaming);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(Trace.Has("Read thread shutting down"));
  EXPECT_TRUE(Trace.Has("Write thread shutting down"));
  EXPECT_FALSE(Comm.IsOpen());
}

// The master side closes: the worker asks for a hang-up and ends on its
// own, without spinning, and a block it posted before is still delivered.
TEST_F(TOpenPort, TheOtherSideClosingEndsTheWorkerWithAHangup) {
  Trace.On();
  Pty.Write("hello", 5);
  // Posted, but not delivered: the event loop does not turn meanwhile.
  ASSERT_TRUE(WaitWithoutEvents([&] { return Trace.Has("Got something from Comm port!!!"); }));
  ASSERT_TRUE(Got.Log.empty());

  auto cpu0 = ProcessCpuTime();
  Pty.CloseMaster();
  Pump(300ms);
  auto cpu = ProcessCpuTime() - cpu0;
  EXPECT_LT(cpu, 100ms) << "something spins once the line is gone";

  EXPECT_TRUE(Trace.Has("Read thread shutting down"));
  ASSERT_GE(Got.Log.size(), 2u);
  EXPECT_EQ(Got.Log[0].Kind, TDelivery::Data);
  EXPECT_EQ(Got.Log[0].Bytes, "hello");
  for (std::size_t i = 1; i < Got.Log.size(); ++i)
    EXPECT_EQ(Got.Log[i].Kind, TDelivery::Hangup) << "delivery " << i;
  EXPECT_EQ(Got.WrongSender, 0);
}
