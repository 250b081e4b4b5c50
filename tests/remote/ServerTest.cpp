// A remote port against a server of the test's own: the open's dialogue
// and its refusals, line-state reports, Telnet cut between reads and
// malformed, writes a server holds, and connections that end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "Await.h"
#include "ComPortServer.h"
#include "CommEventText.h"
#include "PelCommTypes.h"
#include "RemoteFixture.h"
#include "Ser2net.h"
#include "os/CommErrors.h"
#include "os/CommDevice.h"

using namespace remotetest;
using namespace testsupport;
using namespace std::chrono_literals;
using TMode = TComPortServer::TMode;

namespace {

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

bool HasOption(const TComPortServer& server, std::uint8_t verb, std::uint8_t option) {
  for (auto [v, o] : server.Options())
    if (v == verb && o == option) return true;
  return false;
}

bool HasRequest(const TComPortServer& server, const TBytes& request) {
  for (const TBytes& r : server.Requests())
    if (r == request) return true;
  return false;
}

}  // namespace

TEST_F(TRemoteTest, OpenAgreesOnTheOptionsAndSendsTheSettings) {
  TComPortServer server;
  Comm.DataBits = pelcomm::TvDataBits::_7;
  Comm.Parity = pelcomm::TvParity::Even;
  Comm.StopBits = pelcomm::TvStopBits::_2;
  {
    TScopedEnv com1("PELCOMM_COM1", server.Url());
    Comm.BaudRate = pelcomm::TvBaudRate::__56000;
    ASSERT_TRUE(Comm.OpenPort());
  }
  EXPECT_TRUE(Comm.IsOpen());
  for (std::uint8_t option : {0, 3, 44}) EXPECT_TRUE(HasOption(server, WILL, option)) << int(option);
  for (std::uint8_t option : {0, 3}) EXPECT_TRUE(HasOption(server, DO, option)) << int(option);
  EXPECT_EQ(server.Requests(), (std::vector<TBytes>{
                                   {1, 0x00, 0x00, 0xDA, 0xC0},  // 56000
                                   {2, 7},
                                   {3, 3},  // even
                                   {4, 2},  // two stop bits
                                   {10, 0x1E},
                               }));
  Comm.ClosePort();
  EXPECT_FALSE(Comm.IsOpen());
}

// Every way the far end can fail the open ends in the local line's message,
// within the open's bounds, with nothing left behind.
TEST_F(TRemoteTest, RefusedOpensSayErrorOpeningComPort) {
  TComPortServer refuses(TMode::RefuseComPort), mute(TMode::Mute), unanswered(TMode::NoSettingAnswers),
      textOnly(TMode::RefuseBinary);
  TComPortServer busy;
  pelcomm::TPelComm32 holder;
  ASSERT_TRUE(OpenRemote(holder, busy.Url()));
  const std::uint16_t nobody = FreeTcpPort();
  const std::string connect = "Unable to connect to the remote port: GetLastError returned: ";
  const std::string settings = "The remote port did not answer its settings: GetLastError returned: ";
  struct TCase {
    const char* What;
    std::string Url;
    std::string Trace;  // how the line that tells why begins
  } cases[] = {
      {"no COM-PORT-OPTION", refuses.Url(), connect + "\"Protocol not supported\""},
      // Without BINARY a Telnet peer may add or take bytes after a CR.
      {"no BINARY", textOnly.Url(), connect + "\"Protocol not supported\""},
      // From outside no different from a raw TCP port.
      {"no answer at all", mute.Url(),
       "Unable to connect to the remote port: no RFC 2217 answer from 127.0.0.1:" + std::to_string(mute.Port()) +
           ": a raw TCP port? use socket://"},
      {"the settings never answered", unanswered.Url(), settings + "\"Connection timed out\""},
      {"a port that has its one client", busy.Url(),
       "Unable to connect to the remote port: the remote server hung up before the port was ready"},
      {"nothing listening", "rfc2217://127.0.0.1:" + std::to_string(nobody), connect + "\"Connection refused\""},
      {"raw, nothing listening", "socket://127.0.0.1:" + std::to_string(nobody), connect + "\"Connection refused\""},
      // Said as such, whatever the resolver's reason: never as a route.
      {"a name that does not resolve", "rfc2217://no-such-host.invalid:2000",
       "Unable to connect to the remote port: cannot resolve no-such-host.invalid: "},
      {"a malformed name", "rfc2217://127.0.0.1", "Unable to connect to the remote port: no port after \"127.0.0.1\""},
      {"an option we do not take", busy.Url() + "?timeout=9",
       "Unable to connect to the remote port: unknown option \"timeout=9\""},
  };
  TTempTrace trace;
  trace.On();
  pelcomm::TraceLine("the trace file is open before the count");
  Pump(50ms);
  const std::size_t fds = OpenDescriptorCount();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenError(Comm, c.Url), pelcomm::MsgErrorOpening);
    // Bounded: the connect and each wait for answers end after 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(Comm.IsOpen());
    const std::vector<std::string> lines = trace.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.Trace); }))
        << testing::PrintToString(lines);
    // The server's end of the connection closes on its own thread. A name
    // lookup that outlives the open (a slow resolver) may still hold its
    // own socket for a while: that case is not counted.
    if (c.Url.find("invalid") == std::string::npos) {
      EXPECT_TRUE(Await([&] { return OpenDescriptorCount() == fds; }, 2s)) << "a socket was left open";
    }
  }
  EXPECT_TRUE(HasOption(refuses, WILL, 44));
  // The holder was never disturbed.
  EXPECT_TRUE(Send(holder, {1, 2, 3}));
  EXPECT_TRUE(busy.WaitForData(3));
  holder.ClosePort();
}

TEST_F(TRemoteTest, LineStateReportsBecomeCommEventBlocksAheadOfTheirData) {
  TComPortServer server;
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  struct {
    const char* What;
    std::uint8_t State;
    unsigned Word;
  } cases[] = {
      {"break", 0x10, pelcomm::os::CE_BREAK},
      {"framing", 0x08, pelcomm::os::CE_FRAME},
      {"parity", 0x04, pelcomm::os::CE_RXPARITY},
      {"overrun", 0x02, pelcomm::os::CE_OVERRUN},
      {"break and framing with data ready", 0x19, pelcomm::os::CE_BREAK | pelcomm::os::CE_FRAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Got.Log.clear();
    TBytes wire{IAC, SB, 44, 106, c.State, IAC, SE, 'x', 'y'};
    server.SendRaw(wire);
    ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= 2; }));
    Pump(300ms);
    EXPECT_EQ(Got.Blocks(), (std::vector<std::string>{pelcomm::CommEventText(c.Word), "xy"}));
  }
  // States that are no error say nothing.
  Got.Log.clear();
  server.SendRaw({IAC, SB, 44, 106, 0x60, IAC, SE, IAC, SB, 44, 107, IAC, IAC, IAC, SE, 'z'});
  ASSERT_TRUE(Await([&] { return !Got.Blocks().empty(); }));
  Pump(300ms);
  EXPECT_EQ(Got.Blocks(), std::vector<std::string>{"z"});
  EXPECT_EQ(Got.Hangups, 0);
  Comm.ClosePort();
}

// Whatever Telnet the server mixes into the data, cut wherever, the data
// arrive as they were sent, in one block; malformed pieces cost nothing
// but themselves, and the server's own requests are answered.
TEST_F(TRemoteTest, TelnetMixedIntoTheDataCutBetweenReadsAndMalformed) {
  TComPortServer server;
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  const TBytes wire{
      'a', IAC, IAC, 'b',                    // an escaped FF
      IAC, WILL, 1,                          // the server offers to echo: refused
      'c', IAC, SB, 44, 107, 0x30, IAC, SE,  // modem state: no data
      IAC, 241, 'd',                         // NOP
      IAC, DO, 24,                           // terminal type: refused
      IAC, SB, 44, 106, 0, IAC, IAC, 'e',    // a subnegotiation never closed...
      IAC, SE, 'f',                          // ...and an SE without SB
      IAC, SB, 99, 1, 2, 3, IAC, SE,         // an option nobody asked about
      IAC, 7, 'g', IAC, IAC,                 // IAC with no command, then FF
  };
  const std::string expected = std::string("a\xFF" "bcdf") + "g\xFF";
  // A byte a read, as far as the pacing gets it.
  for (std::uint8_t b : wire) {
    server.SendRaw({b});
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(Await([&] { return Got.AllBytes().size() >= expected.size(); }));
  Pump(300ms);
  EXPECT_EQ(Got.Blocks(), std::vector<std::string>{expected});
  EXPECT_TRUE(server.WaitFor([&] { return HasOption(server, DONT, 1) && HasOption(server, WONT, 24); }));
  // Still in step: data both ways after all of it.
  EXPECT_TRUE(Send(Comm, {'o', 'k', 0xFF}));
  EXPECT_TRUE(server.WaitForData(3));
  EXPECT_EQ(server.Data(), (TBytes{'o', 'k', 0xFF}));
  Comm.ClosePort();
}

TEST_F(TRemoteTest, AllByteValuesBothWaysWithFFEscaped) {
  TComPortServer server;
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  const TBytes all = AllByteValues();
  ASSERT_TRUE(Send(Comm, all));
  ASSERT_TRUE(server.WaitForData(all.size()));
  EXPECT_EQ(server.Data(), all);
  TBytes wire;
  for (std::uint8_t b : all) {
    wire.push_back(b);
    if (b == 0xFF) wire.push_back(0xFF);
  }
  server.SendRaw(wire);
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }));
  EXPECT_EQ(Got.AllBytes(), AsString(all));
  Comm.ClosePort();
}

// A server that answers the other settings and lets one pass keeps its own
// for that one, as a local driver keeps what it will not take: the port
// opens, and the trace names the setting.
TEST_F(TRemoteTest, ASettingLeftUnansweredIsTracedAndThePortOpens) {
  TComPortServer server(TMode::NoStopSizeAnswer);
  TTempTrace trace;
  trace.On();
  Comm.DataBits = pelcomm::TvDataBits::_5;
  Comm.StopBits = pelcomm::TvStopBits::_1_5;
  ASSERT_TRUE(OpenRemote(Comm, server.Url())) << testing::PrintToString(trace.Lines());
  EXPECT_TRUE(HasRequest(server, {4, 3}));
  EXPECT_TRUE(trace.Has("The remote port did not answer SET-STOPSIZE: the line keeps the server's stop bits."))
      << testing::PrintToString(trace.Lines());
  for (const char* other : {"SET-BAUDRATE", "SET-DATASIZE", "SET-PARITY"})
    for (const std::string& line : trace.Lines()) EXPECT_EQ(line.find(other), std::string::npos) << line;
  ASSERT_TRUE(Send(Comm, {'o', 'k'}));
  EXPECT_TRUE(server.WaitForData(2));
  server.SendRaw({'y', 'e', 's'});
  EXPECT_TRUE(Await([&] { return Got.ByteCount >= 3; }));
  EXPECT_EQ(Got.AllBytes(), "yes");
  Comm.ClosePort();
}

// Each side once, after data both ways and on a quiet port alike. The close
// has waited for the server to end the connection, so all it sent is in.
TEST_F(TRemoteTest, PurgesAtCloseAreSentAsPurgeDataOncePerSide) {
  for (bool traffic : {true, false}) {
    SCOPED_TRACE(traffic ? "after data both ways" : "quiet");
    TComPortServer server;
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    if (traffic) {
      ASSERT_TRUE(Send(Comm, {'o', 'u', 't'}));
      ASSERT_TRUE(server.WaitForData(3));
      server.SendRaw({'i', 'n'});
      ASSERT_TRUE(Await([&] { return Got.ByteCount >= 2; }));
    }
    Comm.ClosePort();
    EXPECT_TRUE(server.WaitFor([&] { return HasRequest(server, {12, 1}) && HasRequest(server, {12, 2}); }));
    std::map<TBytes, int> purges;
    for (const TBytes& r : server.Requests())
      if (!r.empty() && r[0] == 12) ++purges[r];
    EXPECT_EQ(purges, (std::map<TBytes, int>{{{12, 1}, 1}, {{12, 2}, 1}}));
    Got.Log.clear();
    Got.ByteCount = 0;
  }
}

// A server that stops reading holds the writes; when it reads again every
// block arrives whole and in order. Closed while held, the port closes at once.
TEST_F(TRemoteTest, AServerThatStopsReadingHoldsTheWrite) {
  for (bool closeWhileHeld : {false, true}) {
    SCOPED_TRACE(closeWhileHeld ? "closed while held" : "released");
    TComPortServer server;
    server.SmallBuffers();
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    ASSERT_TRUE(server.WaitForData(0));
    server.HoldReading(true);
    Comm.ReceDelay = 0;
    TBytes sent;
    for (unsigned i = 0; i < 100; ++i) {
      TBytes block = Pattern(60000, i);
      if (i % 3 == 0) std::fill(block.begin(), block.begin() + 5000, 0xFF);
      ASSERT_TRUE(Send(Comm, block));
      sent.insert(sent.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(server.WaitFor([&] { return server.Unread() > 0; }));
    if (closeWhileHeld) {
      auto start = std::chrono::steady_clock::now();
      Comm.ClosePort();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the stop signal did not end the write";
      server.HoldReading(false);
      Pump(300ms);
      EXPECT_LT(server.Data().size(), sent.size());
    } else {
      server.HoldReading(false);
      ASSERT_TRUE(server.WaitForData(sent.size(), 30s));
      EXPECT_TRUE(server.Data() == sent) << "blocks out of order or cut";
      Comm.ClosePort();
    }
    EXPECT_EQ(Got.Hangups, 0);
  }
}

TEST_F(TRemoteTest, FlowControlSuspendHoldsDataUntilResume) {
  TComPortServer server;
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  server.SendComPort(108, {});
  Pump(100ms);  // the suspend has been read by the receive worker
  ASSERT_TRUE(Send(Comm, {'h', 'e', 'l', 'd'}));
  Pump(300ms);
  EXPECT_TRUE(server.Data().empty()) << "sent while the server asked to hold";
  server.SendComPort(109, {});
  ASSERT_TRUE(server.WaitForData(4));
  EXPECT_EQ(server.Data(), (TBytes{'h', 'e', 'l', 'd'}));
  Comm.ClosePort();
}

// The far end going away: a reset, an orderly close, with data on its way
// or idle. Each time the application hears of it once, nothing spins, and
// the port closes and opens again.
TEST_F(TRemoteTest, ALostConnectionGivesOneHangup) {
  struct {
    const char* What;
    bool Reset, Streaming;
  } cases[] = {
      {"reset while idle", true, false},
      {"reset while streaming", true, true},
      {"closed while idle", false, false},
      {"closed while streaming", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TComPortServer server;
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    const int before = Got.Hangups;
    if (c.Streaming) {
      server.SendRaw(Pattern(10000, 1));
      ASSERT_TRUE(Await([&] { return Got.ByteCount > 0; }));
      server.SendRaw(Pattern(5000, 2));
    }
    if (c.Reset)
      server.Reset();
    else
      server.Close();
    ASSERT_TRUE(Await([&] { return Got.Hangups > before; }));
    auto cpu0 = ProcessCpuTime();
    auto wall0 = std::chrono::steady_clock::now();
    Pump(100ms);
    EXPECT_LT(ProcessCpuTime() - cpu0, (std::chrono::steady_clock::now() - wall0) / 2) << "spins";
    EXPECT_EQ(Got.Hangups, before + 1);
    // A write into the lost connection fails quietly: no signal, one hang-up still.
    Send(Comm, {1, 2, 3});
    Pump(100ms);
    EXPECT_EQ(Got.Hangups, before + 1);
    Comm.ClosePort();
    ASSERT_TRUE(OpenRemote(Comm, server.Url())) << "the server takes a new client";
    Comm.ClosePort();
  }
}

TEST(RemoteDevice, TheConnectionIsASocketWithTheRightOptions) {
  TComPortServer server;
  pelcomm::os::TOpenResult opened = pelcomm::os::OpenDevice(server.Url());
  ASSERT_TRUE(opened.Device) << std::strerror(opened.Error.Code);
  const int fd = opened.Device->Handle();
  EXPECT_TRUE(opened.Device->IsCommDevice());
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // A silent peer counts as gone after about 30 s.
  const int silent = option(IPPROTO_TCP, TCP_KEEPIDLE) + option(IPPROTO_TCP, TCP_KEEPINTVL) *
                                                             option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_EQ(silent, 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
  opened.Device->Close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "still open after the close";
}

TEST(RemoteDevice, AHostNameIsResolved) {
  TComPortServer server;
  pelcomm::os::TOpenResult opened = pelcomm::os::OpenDevice("rfc2217://localhost:" + std::to_string(server.Port()));
  ASSERT_TRUE(opened.Device) << "every address of the name is tried";
  EXPECT_TRUE(opened.Device->IsCommDevice());
  opened.Device->Close();
}

// A server that floods requests and reads nothing gets a bounded number of
// answers: what is dropped goes whole, so the stream stays in step.
TEST_F(TRemoteTest, RequestsFloodedWhileTheServerReadsNothingAreAnsweredWithinABound) {
  TComPortServer server;
  server.SmallBuffers();
  ASSERT_TRUE(OpenRemote(Comm, server.Url()));
  server.HoldReading(true);
  // More answers than the socket buffers on both sides hold.
  const std::size_t requests = 2000000;
  TBytes flood;
  for (std::size_t i = 0; i < requests; ++i) flood.insert(flood.end(), {IAC, DO, 24});
  flood.push_back('z');
  server.SendRaw(flood);
  // Delivered after the last request: all of them have been read and answered.
  ASSERT_TRUE(Await([&] { return Got.AllBytes() == "z"; }, 60s));
  server.HoldReading(false);
  ASSERT_TRUE(Send(Comm, {'a', 0xFF, 'b'}));
  ASSERT_TRUE(server.WaitForData(3, 10s));
  EXPECT_EQ(server.Data(), (TBytes{'a', 0xFF, 'b'}));
  std::size_t answers = 0;
  for (auto [verb, option] : server.Options()) {
    if (verb == WONT && option == 24) ++answers;
  }
  EXPECT_GT(answers, 0u);
  EXPECT_LT(answers, requests) << "every request answered: the queue had no bound";
  EXPECT_EQ(Got.Hangups, 0);
  Comm.ClosePort();
}

// A server that never ends the connection after ours, and sends a block in
// answer to each of ours, the close's purges included: the close does not
// wait for it long, and takes what it sent meanwhile, so the connection
// ends in order (a reset would cost the server what it has not read yet)
// and the last block arrives whole.
TEST_F(TRemoteTest, AServerSilentAtTheCloseGetsTheLastBlockAndAnOrderlyEnd) {
  for (const TBytes& answer : {TBytes{}, TBytes{'l', 'a', 't', 'e'}}) {
    SCOPED_TRACE(answer.empty() ? "quiet" : "answering");
    TComPortServer server;
    server.SilentAtEnd(answer);
    ASSERT_TRUE(OpenRemote(Comm, server.Url()));
    const TBytes block = Pattern(1000, 4);
    Comm.ReceDelay = 200;
    ASSERT_TRUE(Send(Comm, block));
    Comm.ClosePort();
    EXPECT_TRUE(server.WaitFor([&] { return server.Ended() != TComPortServer::TEnd::None; }));
    EXPECT_EQ(server.Ended(), TComPortServer::TEnd::Orderly);
    EXPECT_EQ(server.Data(), block);
    EXPECT_EQ(Got.Hangups, 0);
  }
}

// A server that hangs up on the open is heard out: its own words are the
// reason, not the reset that follows them; one that never speaks Telnet is
// said to be no RFC 2217 server, not a timeout after the connection was
// made. A hang-up without words is said as one, never as a reset or a
// broken pipe, whichever the race between the two gave.
TEST_F(TRemoteTest, AServerThatRefusesTheOpenIsHeardInItsOwnWords) {
  TComPortServer wordy, silent, mute(TMode::Mute);
  wordy.BusyWords("\xFF\xFB\x03\xFF\xFD\x03Port already in use\r\n");
  pelcomm::TPelComm32 holdsWordy, holdsSilent;
  ASSERT_TRUE(OpenRemote(holdsWordy, wordy.Url()));
  ASSERT_TRUE(OpenRemote(holdsSilent, silent.Url()));
  const struct {
    const char* What;
    std::string Url, Reason;
  } cases[] = {
      {"words, then a hang-up", wordy.Url(), "the remote port refused: Port already in use"},
      {"a hang-up without words", silent.Url(), "the remote server hung up before the port was ready"},
      {"no Telnet at all", mute.Url(),
       "no RFC 2217 answer from 127.0.0.1:" + std::to_string(mute.Port()) + ": a raw TCP port? use socket://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    try {
      OpenRemote(Comm, c.Url);
      ADD_FAILURE() << "opened";
    } catch (const pelcomm::ECommsError& e) {
      EXPECT_STREQ(e.what(), pelcomm::MsgErrorOpening);
      EXPECT_EQ(e.Reason, c.Reason);
      EXPECT_EQ(e.Device, c.Url);
    }
    EXPECT_FALSE(Comm.IsOpen());
  }
  holdsWordy.ClosePort();
  holdsSilent.ClosePort();
}
