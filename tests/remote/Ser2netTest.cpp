// Remote ports through a real ser2net in front of a pseudo-terminal (or the
// virtual card reader): bytes both ways, block ends, rates on the far line,
// ser2net going away, a second client, and the plain TCP form.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Await.h"
#include "CardReader.h"
#include "FdIo.h"
#include "PelCommTypes.h"
#include "RemoteFixture.h"
#include "ComPortServer.h"
#include "Ser2net.h"
#include "Termios2Probe.h"

using namespace remotetest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The pseudo-terminal ser2net serves. The test keeps the device side open
// as well, so the master does not hang up each time ser2net lets go of it.
class TServedPty {
 public:
  TServedPty() {
    Held = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t;
    if (Held >= 0 && ::tcgetattr(Held, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(Held, TCSANOW, &t);
    }
    if (Held < 0) ADD_FAILURE() << "cannot open " << Pty.SlavePath();
  }
  ~TServedPty() {
    if (Held >= 0) ::close(Held);
  }
  TPtyPair Pty;
  int Held = -1;
};

class TSer2netTest : public TRemoteTest {
 protected:
  TServedPty Line;
  TSer2net Server{Line.Pty.SlavePath()};
};

std::vector<unsigned char> AsVector(const TBytes& b) { return {b.begin(), b.end()}; }

}  // namespace

TEST_F(TSer2netTest, AllByteValuesBothWaysBlockEndsAndFFRuns) {
  ASSERT_TRUE(OpenRemote(Comm, Server.Url()));
  const TBytes all = AllByteValues();
  ASSERT_TRUE(Send(Comm, all));
  EXPECT_EQ(Line.Pty.ReadExactly(all.size(), 5s), AsVector(all));
  Line.Pty.Write(all.data(), all.size());
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }));
  EXPECT_EQ(Got.AllBytes(), AsString(all));

  // One write of 3000 bytes: a full block, then the rest after the silence.
  Got.Log.clear();
  Got.ByteCount = 0;
  TBytes three = Pattern(3000, 5);
  std::fill(three.begin() + 2040, three.begin() + 2060, 0xFF);  // FF pairs across the block's end
  Line.Pty.Write(three.data(), three.size());
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= three.size(); }));
  ASSERT_EQ(Got.Blocks().size(), 2u);
  EXPECT_EQ(Got.Blocks()[0].size(), 2048u);
  EXPECT_EQ(Got.Blocks()[1].size(), 952u);
  EXPECT_EQ(Got.AllBytes(), AsString(three));

  // Runs of FF, each escaped on the way.
  Got.Log.clear();
  Got.ByteCount = 0;
  const TBytes run(5000, 0xFF);
  ASSERT_TRUE(Send(Comm, run));
  EXPECT_EQ(Line.Pty.ReadExactly(run.size(), 5s), AsVector(run));
  Line.Pty.Write(run.data(), run.size());
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= run.size(); }));
  EXPECT_EQ(Got.AllBytes(), AsString(run));
  EXPECT_EQ(Got.Hangups, 0);
  Comm.ClosePort();
}

TEST_F(TSer2netTest, EachRateReachesTheLineBehindTheServer) {
  for (unsigned i = 0; i < std::size(pelcomm::BaudRates); ++i) {
    const unsigned rate = pelcomm::BaudRates[i];
    SCOPED_TRACE(rate);
    ASSERT_TRUE(OpenRemote(Comm, Server.Url(), static_cast<pelcomm::TvBaudRate>(i)));
    ostest::TKernelRate kernel;
    ASSERT_TRUE(ostest::ReadKernelRate(Line.Held, kernel));
    EXPECT_EQ(kernel.Out, rate);
    EXPECT_EQ(kernel.In, rate);
    Comm.ClosePort();
  }
}

// ser2net takes five data bits but never answers 1.5 stop bits: the port
// opens with what ser2net has for those, and says so.
TEST_F(TSer2netTest, OneAndAHalfStopBitsOpenWithTheUnansweredSettingTraced) {
  TTempTrace trace;
  trace.On();
  Comm.DataBits = pelcomm::TvDataBits::_5;
  Comm.StopBits = pelcomm::TvStopBits::_1_5;
  testsupport::TScopedEnv com1("PELCOMM_COM1", Server.Url());
  Comm.CommPort = pelcomm::TvCommPort::Com1;
  ASSERT_TRUE(Comm.OpenPort()) << testing::PrintToString(trace.Lines());
  EXPECT_TRUE(trace.Has("The remote port did not answer SET-STOPSIZE: the line keeps the server's stop bits."))
      << testing::PrintToString(trace.Lines());
  ASSERT_TRUE(Send(Comm, {0x01, 0x1F}));  // five-bit bytes
  EXPECT_EQ(Line.Pty.ReadExactly(2, 5s), (std::vector<unsigned char>{0x01, 0x1F}));
  EXPECT_EQ(Got.Hangups, 0);
  Comm.ClosePort();
}

// ser2net says why in its own words, then hangs up.
TEST_F(TSer2netTest, ASecondClientIsRefusedWhileOneHoldsThePort) {
  ASSERT_TRUE(OpenRemote(Comm, Server.Url()));
  pelcomm::TPelComm32 second;
  // ser2net writes its refusal and closes at once; now and then (about 1 in
  // 30 under the sanitizers) the connection is reset before the words reach
  // this side. Every try is refused; the words, when they come, are shown.
  std::string reason;
  for (int attempt = 0; attempt < 5 && reason != "the remote port refused: Port already in use"; ++attempt) {
    try {
      OpenRemote(second, Server.Url());
      ADD_FAILURE() << "a second client opened the port";
    } catch (const pelcomm::ECommsError& e) {
      EXPECT_STREQ(e.what(), pelcomm::MsgErrorOpening);
      reason = e.Reason;
      if (reason != "the remote port refused: Port already in use") {
        EXPECT_EQ(reason, "the remote server hung up before the port was ready");
      }
    }
    EXPECT_FALSE(second.IsOpen());
  }
  EXPECT_EQ(reason, "the remote port refused: Port already in use");
  // The first goes on undisturbed.
  ASSERT_TRUE(Send(Comm, {'o', 'n'}));
  EXPECT_EQ(Line.Pty.ReadExactly(2, 5s), (std::vector<unsigned char>{'o', 'n'}));
  EXPECT_EQ(Got.Hangups, 0);
  Comm.ClosePort();
  // Closed, the port takes the next client at once.
  EXPECT_TRUE(OpenRemote(second, Server.Url()));
  second.ClosePort();
}

TEST_F(TSer2netTest, Ser2netStoppedMidStreamGivesOneHangupAndNoSpin) {
  ASSERT_TRUE(OpenRemote(Comm, Server.Url()));
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const TBytes chunk = Pattern(512, 3);
    while (!stop) {
      WriteAll(Line.Pty.Master(), chunk.data(), chunk.size());
      std::this_thread::sleep_for(5ms);  // a steady stream, not a flood
    }
  });
  const bool flowing = Await([&] { return Got.ByteCount > 4096; });
  Server.Stop();
  const bool heard = Await([&] { return Got.Hangups > 0; });
  stop = true;
  feeder.join();
  ASSERT_TRUE(flowing);
  ASSERT_TRUE(heard);
  auto cpu0 = ProcessCpuTime();
  auto wall0 = std::chrono::steady_clock::now();
  Pump(200ms);
  EXPECT_LT(ProcessCpuTime() - cpu0, (std::chrono::steady_clock::now() - wall0) / 2) << "spins";
  EXPECT_EQ(Got.Hangups, 1);
  Comm.ClosePort();
  EXPECT_EQ(OpenError(Comm, Server.Url()), pelcomm::MsgErrorOpening) << "nobody listens any more";
}

// rfc2217:// to the raw TCP port of a ser2net: the TCP connection is made,
// but nothing on it speaks Telnet.
TEST_F(TRemoteTest, AnRfc2217UrlOnARawTcpPortSaysUseSocket) {
  TServedPty line;
  TSer2net server(line.Pty.SlavePath(), TSer2net::TAccepter::RawTcp);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.Port());
  try {
    OpenRemote(Comm, url);
    ADD_FAILURE() << "opened";
  } catch (const pelcomm::ECommsError& e) {
    EXPECT_STREQ(e.what(), pelcomm::MsgErrorOpening);
    EXPECT_EQ(e.Reason, "no RFC 2217 answer from 127.0.0.1:" + std::to_string(server.Port()) +
                            ": a raw TCP port? use socket://");
  }
  EXPECT_FALSE(Comm.IsOpen());
}

TEST_F(TRemoteTest, ASocketUrlIsAPlainByteStream) {
  TServedPty line;
  TSer2net server(line.Pty.SlavePath(), TSer2net::TAccepter::RawTcp);
  ASSERT_EQ(server.Url().rfind("socket://", 0), 0u);
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  const TBytes all = AllByteValues();
  ASSERT_TRUE(Send(Comm, all));
  EXPECT_EQ(line.Pty.ReadExactly(all.size(), 5s), AsVector(all));
  EXPECT_TRUE(line.Pty.ReadAvailable(100ms).empty()) << "something besides the data";
  line.Pty.Write(all.data(), all.size());
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }));
  EXPECT_EQ(Got.AllBytes(), AsString(all));
  Comm.ClosePort();
}

TEST_F(TRemoteTest, TheCardReaderBehindSer2netAnswersCheckCard) {
  cardsim::TCardReader reader;
  reader.Start();
  TSer2net server(reader.DevicePath());
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  Comm.ReceDelay = 1000;
  ASSERT_TRUE(Send(Comm, cardsim::CheckCardCommand));
  EXPECT_EQ(reader.Received(), cardsim::CheckCardCommand);
  EXPECT_EQ(Got.Blocks(), std::vector<std::string>{"\x21"}) << "the status that shows as 3";
  Comm.ClosePort();
}

// A block SendData hands over right before ClosePort, with the send's own
// wait long enough for the transmit worker to take it, reaches the far end
// whole and once on every kind of line: the close's purges come after it,
// not in its place. (Handed over with no wait, whether the worker takes it
// before the stop is a race on every kind alike; taken after it, it is
// released unwritten.)
TEST_F(TRemoteTest, ABlockSentRightBeforeTheCloseArrivesOnEveryKindOfLine) {
  const TBytes block = Pattern(1000, 9);
  TPtyPair local;
  TComPortServer own;
  TServedPty comPortLine, rawLine;
  TSer2net comPort(comPortLine.Pty.SlavePath()), raw(rawLine.Pty.SlavePath(), TSer2net::TAccepter::RawTcp);
  struct TCase {
    const char* Name;
    std::string Url;
    std::function<TBytes()> Arrived;  // all that reached the far end
  } cases[] = {
      {"local line", local.SlavePath(), [&] { return TBytes(local.ReadExactly(block.size() + 1, 500ms)); }},
      {"rfc2217, a server of our own", own.Url(), [&] {
         own.WaitForData(block.size() + 1, 500ms);
         return own.Data();
       }},
      {"rfc2217 through ser2net", comPort.Url(), [&] { return TBytes(comPortLine.Pty.ReadExactly(block.size() + 1, 500ms)); }},
      {"socket:// through ser2net", raw.Url(), [&] { return TBytes(rawLine.Pty.ReadExactly(block.size() + 1, 500ms)); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(OpenRemote(Comm, c.Url));
    Comm.ReceDelay = 200;
    ASSERT_TRUE(Send(Comm, block));
    Comm.ClosePort();
    EXPECT_EQ(c.Arrived(), block);
    EXPECT_EQ(Got.Hangups, 0);
  }
}
