// What a remote line runs after the open: the server's answers over
// rfc2217:// (its own values where it keeps them, nothing where it gives no
// answer), and nothing at all over socket://, which sends no settings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "ComPortServer.h"
#include "RemoteFixture.h"
#include "Ser2net.h"

using namespace remotetest;
using namespace testsupport;
using pelcomm::TLineKind;
using pelcomm::TvDataBits;
using pelcomm::TvParity;
using pelcomm::TvStopBits;

namespace {

// The pseudo-terminal ser2net serves, its device side held open so that
// the master does not hang up each time ser2net lets it go.
class TServedLine {
 public:
  TServedLine() {
    Held = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (Held < 0) ADD_FAILURE() << "cannot open " << Pty.SlavePath();
  }
  ~TServedLine() {
    if (Held >= 0) ::close(Held);
  }
  TPtyPair Pty;
  int Held = -1;
};

struct TAsk {
  TvDataBits DataBits = TvDataBits::_8;
  TvParity Parity = TvParity::None;
  TvStopBits StopBits = TvStopBits::_1;
};

bool Open(pelcomm::TPelComm32& comm, const std::string& url, const TAsk& ask) {
  comm.Parity = ask.Parity;
  comm.StopBits = ask.StopBits;
  testsupport::TScopedEnv com1("PELCOMM_COM1", url);
  comm.CommPort = pelcomm::TvCommPort::Com1;
  comm.BaudRate = pelcomm::TvBaudRate::___9600;
  comm.DataBits = ask.DataBits;
  return comm.OpenPort();
}

std::string Known(const pelcomm::TLineReadBack& line) {
  return std::string(line.RateKnown ? "R" : "-") + (line.DataBitsKnown ? "D" : "-") + (line.ParityKnown ? "P" : "-") +
         (line.StopBitsKnown ? "S" : "-");
}

}  // namespace

// The in-test server: what it answers is what the line runs, its own value
// included; a setting it leaves out is not known, and one answered with a
// value outside the option's is not known either.
TEST_F(TRemoteTest, TheServersAnswersAreReadBack) {
  using TBytes = TComPortServer::TBytes;
  const struct {
    const char* What;
    TComPortServer::TMode Mode;
    std::vector<std::pair<std::uint8_t, TBytes>> Own;
    TAsk Ask;
    const char* Known;
    const char* Runs;
    std::string Sentence;
  } cases[] = {
      {"every setting answered as asked", TComPortServer::TMode::Agree, {}, {TvDataBits::_7, TvParity::Even},
       "RDPS", "9600 7E1", ""},
      {"a server that keeps its own rate and size", TComPortServer::TMode::Agree,
       {{1, {0x00, 0x00, 0x4B, 0x00}}, {2, {8}}}, {TvDataBits::_7, TvParity::Odd}, "RDPS", "19200 8O1",
       "the line runs 19200 8O1, not the 9600 7O1 asked: the server set 19200 bits per second and 8 data bits"},
      {"1.5 stop bits never answered", TComPortServer::TMode::NoStopSizeAnswer, {},
       {TvDataBits::_8, TvParity::None, TvStopBits::_1_5}, "RDP-", nullptr,
       "the line runs 9600 8N?, not the 9600 8N1.5 asked: the server did not answer the stop bits, so the line keeps "
       "its own"},
      {"a parity outside the option's", TComPortServer::TMode::Agree, {{3, {9}}}, {}, "RD-S", nullptr,
       "the line runs 9600 8?1, not the 9600 8N1 asked: the server did not answer the parity, so the line keeps its "
       "own"},
      {"four data bits go as five", TComPortServer::TMode::Agree, {}, {TvDataBits::_4}, "RDPS", "9600 5N1",
       "the line runs 9600 5N1, not the 9600 4N1 asked: there are no 4-bit characters, so 5 were set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TComPortServer server(c.Mode);
    for (const auto& own : c.Own) server.AnswerSettingWith(own.first, own.second);
    TTempTrace trace;
    trace.On();
    ASSERT_TRUE(Open(Comm, server.Url(), c.Ask));
    const pelcomm::TLineReadBack line = Comm.ActualLine();
    EXPECT_EQ(line.Kind, TLineKind::ComPortServer);
    EXPECT_EQ(Known(line), c.Known);
    if (c.Runs) {
      EXPECT_EQ(pelcomm::LineSettingsText(line.Runs), c.Runs);
    }
    EXPECT_EQ(pelcomm::LineDifference(Comm.AskedLine(), line), c.Sentence);
    if (!c.Sentence.empty()) {
      std::string traced = c.Sentence + ".";
      traced[0] = 'T';
      EXPECT_TRUE(trace.Has(traced)) << testing::PrintToString(trace.Lines());
    }
    EXPECT_EQ(Comm.ActualBaudRate(), line.RateKnown ? line.Runs.BitsPerSecond : 9600u);
    Comm.ClosePort();
  }
}

// ser2net in front of a pseudo-terminal answers what it was asked, even
// where the pseudo-terminal keeps 8N1 under it: over rfc2217:// the line
// runs what the server says. It never answers 1.5 stop bits.
TEST_F(TRemoteTest, Ser2netsAnswersAreReadBack) {
  const struct {
    const char* What;
    TAsk Ask;
    const char* Known;
    std::string Sentence;
  } cases[] = {
      {"8N1", {}, "RDPS", ""},
      {"7E1", {TvDataBits::_7, TvParity::Even}, "RDPS", ""},
      {"4N1", {TvDataBits::_4}, "RDPS",
       "the line runs 9600 5N1, not the 9600 4N1 asked: there are no 4-bit characters, so 5 were set"},
      {"8N1.5", {TvDataBits::_8, TvParity::None, TvStopBits::_1_5}, "RDP-",
       "the line runs 9600 8N?, not the 9600 8N1.5 asked: the server did not answer the stop bits, so the line keeps "
       "its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TServedLine served;
    TSer2net server(served.Pty.SlavePath());
    TTempTrace trace;
    trace.On();
    ASSERT_TRUE(Open(Comm, server.Url(), c.Ask));
    const pelcomm::TLineReadBack line = Comm.ActualLine();
    EXPECT_EQ(Known(line), c.Known);
    EXPECT_EQ(pelcomm::LineDifference(Comm.AskedLine(), line), c.Sentence);
    if (c.Ask.StopBits == TvStopBits::_1_5) {
      EXPECT_TRUE(trace.Has("The remote port did not answer SET-STOPSIZE: the line keeps the server's stop bits."));
    }
    Comm.ClosePort();
  }
}

// socket:// sets nothing: the line keeps the server's, whatever was asked,
// and the sentence says so every time.
TEST_F(TRemoteTest, ASocketUrlReadsNothingBack) {
  TServedLine served;
  TSer2net server(served.Pty.SlavePath(), TSer2net::TAccepter::RawTcp);
  TTempTrace trace;
  trace.On();
  ASSERT_TRUE(Open(Comm, server.Url(), {}));
  const pelcomm::TLineReadBack line = Comm.ActualLine();
  EXPECT_EQ(line.Kind, TLineKind::RawTcpServer);
  EXPECT_EQ(Known(line), "----");
  EXPECT_EQ(pelcomm::LineDifference(Comm.AskedLine(), line),
            "the line runs the server's settings, not the 9600 8N1 asked: socket:// sends none");
  EXPECT_TRUE(trace.Has("The line runs the server's settings, not the 9600 8N1 asked: socket:// sends none."))
      << testing::PrintToString(trace.Lines());
  EXPECT_EQ(Comm.ActualBaudRate(), 9600u);
  Comm.ClosePort();
}
