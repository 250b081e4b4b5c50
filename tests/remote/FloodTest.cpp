// A hostile far end: a server that floods the connection with Telnet
// (option storms, a subnegotiation that never ends, NOPs) or with
// line-state reports, reads nothing back, or paces its answers to the
// open. The receive worker stays in reach of its stop signal, what the
// flood carries arrives in order, its texts are held to the window's
// bound, and the open keeps to one deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Await.h"
#include "ComPortServer.h"
#include "CommEventText.h"
#include "HeldBytes.h"
#include "RemoteFixture.h"
#include "os/CommErrors.h"

using namespace remotetest;
using namespace testsupport;
using namespace std::chrono_literals;
using TFlood = TComPortServer::TFlood;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240;

struct TFloodCase {
  const char* Name;
  TFlood Kind;
};
constexpr TFloodCase TelnetFloods[] = {
    {"WILL and DO storm", TFlood::Options},
    {"endless subnegotiation", TFlood::Subnegotiation},
    {"NOP storm", TFlood::Nop},
};

TBytes LineState(std::uint8_t state) { return {IAC, SB, 44, 106, state, IAC, SE}; }

const std::string FrameText = pelcomm::CommEventText(pelcomm::os::CE_FRAME);
const std::string OverrunParityText = pelcomm::CommEventText(pelcomm::os::CE_OVERRUN | pelcomm::os::CE_RXPARITY);

}  // namespace

// Deep in any flood, ClosePort finds the receive worker in its wait: it
// sees the stop there ("Time to Exit"), is never let go, and the
// connection is gone when the close returns.
TEST_F(TRemoteTest, ClosePortInAFloodFindsTheReceiveWorkerInReach) {
  std::vector<TFloodCase> floods(std::begin(TelnetFloods), std::end(TelnetFloods));
  floods.push_back({"line-state reports", TFlood::LineState});
  for (const TFloodCase& c : floods) {
    SCOPED_TRACE(c.Name);
    TComPortServer server;
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    TTempTrace trace;
    trace.On();
    server.HoldReading(true);  // reads nothing back, answers pile up
    server.StartFlood(c.Kind);
    // Far more than the socket buffers hold has gone through the worker.
    ASSERT_TRUE(Await([&] { return server.FloodBytes() > 2 * MiB; }, 60s));
    TStderrCapture debugger;
    const auto start = std::chrono::steady_clock::now();
    Comm.ClosePort();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string said = debugger.Take();
    RecordProperty(std::string("close_ms_") + std::to_string(static_cast<int>(c.Kind)), static_cast<int>(took.count()));
    EXPECT_FALSE(trace.Has("Read thread not exiting.  Terminating it.")) << "the worker missed the stop";
    EXPECT_NE(said.find("Time to Exit"), std::string::npos) << said;
    EXPECT_EQ(Got.Hangups, 0);
    EXPECT_TRUE(server.WaitFor([&] { return server.FloodDone(); })) << "the connection outlived the close";
  }
}

// Data and line-state reports a Telnet flood carries between its units
// arrive as they were sent: each report ends the block before it, and its
// text comes before the bytes after it. The stream is in step afterwards.
TEST_F(TRemoteTest, DataAndLineErrorsInsideAFloodArriveInOrder) {
  for (const TFloodCase& c : TelnetFloods) {
    SCOPED_TRACE(c.Name);
    TComPortServer server;
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    Got.Log.clear();
    server.HoldReading(true);
    const std::vector<TBytes> pieces{{'A', 'a'}, LineState(0x08), {'B'}, LineState(0x06), {'C', 0xFF, 0xFF}};
    const std::size_t every = MiB;
    server.StartFlood(c.Kind, pieces, every);
    ASSERT_TRUE(Await([&] { return server.FloodBytes() > (pieces.size() + 1) * every; }, 60s));
    server.StopFlood();
    ASSERT_TRUE(Await([&] { return server.FloodDone(); }, 30s));
    ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= 5; }, 10s)) << testing::PrintToString(Got.Blocks());
    Pump(300ms);
    EXPECT_EQ(Got.Blocks(), (std::vector<std::string>{"Aa", FrameText, "B", OverrunParityText, "C\xFF"}));
    server.HoldReading(false);
    ASSERT_TRUE(Send(Comm, {'o', 'k'}));
    EXPECT_TRUE(server.WaitFor([&] { return server.Data() == TBytes{'o', 'k'}; }));
    EXPECT_EQ(Got.Hangups, 0);
    Comm.ClosePort();
  }
}

// A reply inside a storm that goes on: Telnet is no byte on the line, so
// the block ends once the line has been quiet for the read interval, while
// the storm still runs, not when the storm is over. Replies one after
// another, each in a storm of its own: a wait that only times out on a
// connection with nothing in it held most of them back until the storm
// ended.
TEST_F(TRemoteTest, AReplyInsideAStormArrivesWhileTheStormGoesOn) {
  for (const TFloodCase& c : TelnetFloods) {
    SCOPED_TRACE(c.Name);
    TComPortServer server;
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    for (int reply = 0; reply < 8; ++reply) {
      SCOPED_TRACE(reply);
      Got.Log.clear();
      const TBytes piece{0x21, static_cast<std::uint8_t>('0' + reply)};
      server.StartFlood(c.Kind, {piece}, 256 * 1024);
      const bool arrived = Await([&] { return !Got.Blocks().empty(); }, 10s);
      EXPECT_FALSE(server.FloodDone()) << "the storm ended first";
      server.StopFlood();
      ASSERT_TRUE(arrived) << "the reply was held back by the storm";
      // The rest of the storm carries no data: nothing more can come.
      ASSERT_TRUE(Await([&] { return server.FloodDone(); }, 10s));
      EXPECT_EQ(Got.Blocks(), std::vector<std::string>{AsString(piece)});
    }
    EXPECT_EQ(Got.Hangups, 0);
    Comm.ClosePort();
  }
}

// Reports as fast as the connection takes them while the GUI thread takes
// nothing: each text counts against the window's bound as a block does, so
// the worker stops reading there and the process does not grow with the
// flood. Once the handler runs again every report arrives, one text each,
// in the order sent.
TEST_F(TRemoteTest, ALineStateFloodIsHeldBackAtTheBoundAndDeliveredWhole) {
  TComPortServer server;
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  TTempTrace trace;
  trace.On();
  Got.Log.clear();
  const std::uint64_t held0 = HeldBytes();
  server.StartFlood(TFlood::LineState);
  ASSERT_TRUE(WaitWithoutEvents([&] { return trace.Has("Window backlog full: reading held back."); }, 30s))
      << "the texts were posted past the bound";
  // Held back, the worker reads nothing: the connection fills and the flood stalls.
  ASSERT_TRUE(WaitWithoutEvents([&] { return server.FloodBlocked(); }, 30s));
  const std::uint64_t growth = HeldBytes() - std::min(held0, HeldBytes());
  RecordProperty("growth_kib", static_cast<int>(growth / 1024));
  EXPECT_LT(growth, 16 * MiB) << "the process grew with the flood";

  server.StopFlood();
  ASSERT_TRUE(Await([&] { return server.FloodDone() && Got.Log.size() >= server.FloodUnits(); }, 120s))
      << Got.Log.size() << " of " << server.FloodUnits();
  Pump(300ms);
  const std::vector<std::string> texts = Got.Blocks();
  EXPECT_EQ(texts.size(), server.FloodUnits()) << "texts joined or lost";
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] != (i % 2 == 0 ? FrameText : OverrunParityText)) ++wrong;
  EXPECT_EQ(wrong, 0u) << "texts out of order";
  EXPECT_EQ(Got.Hangups, 0);
  Comm.ClosePort();
}

// A server that takes its time over every answer: the open has 3 s from
// the first connect to the last answer however the answers are spread,
// not 3 s for each of its steps.
TEST_F(TRemoteTest, TheOpenHasOneDeadlineHoweverTheServerPacesItsAnswers) {
  const struct {
    const char* What;
    std::chrono::milliseconds Delay;
    bool Opens;
  } cases[] = {
      {"each answer after 0.7 s: 1.4 s in all", 700ms, true},
      {"each answer after 1.7 s: every wait within 3 s, the open not", 1700ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TComPortServer server;
    server.DelayAnswers(c.Delay);
    EXPECT_EQ(OpenError(Comm, server.Url()), c.Opens ? "opened" : pelcomm::MsgErrorOpening);
    EXPECT_EQ(Comm.IsOpen(), c.Opens);
    Comm.ClosePort();
  }
}
