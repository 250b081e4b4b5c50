// The real ftdi_sio on an FT232R answered in user space (gadgets.py): line
// errors from the status bytes in front of each packet, the divisor the
// driver sends for each rate, and a line paced at its rate. Each case prints
// what it saw.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Await.h"
#include "Gadget.h"
#include "GuestLine.h"
#include "ports/LineRate.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

struct TLineErrorCase {
  const char* Name;
  const char* Flags;  // the line status of the faulty byte's packet
  char Byte;
  const char* Text;
  const char* Data;  // what of the faulty byte the tty layer passes on
};

// A break is a 00 byte with BI; with FE beside it the driver counts both.
const TLineErrorCase LineErrors[] = {
    {"Parity", "PE", 'P', "Comm Event: CE_RXPARITY, EvtMask = 4", "P"},
    {"Framing", "FE", 'F', "Comm Event: CE_FRAME, EvtMask = 8", "F"},
    {"Overrun", "OE", 'O', "Comm Event: CE_OVERRUN, EvtMask = 2", "O"},
    {"Break", "BI", '\0', "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 16", ""},
    {"BreakWithFraming", "BI+FE", '\0', "Comm Event: CE_FRAME and EV_ERR Unknown EvtMask, EvtMask = 24", ""},
};

// gtest names a case by this, not by its bytes.
void PrintTo(const TLineErrorCase& c, std::ostream* out) { *out << c.Name; }

class TGadgetFtdiTest : public TGuestLineTest {
 protected:
  void SetUp() override {
    SetUpOn(GadgetFtdi());
    ASSERT_TRUE(Device().Flush());
  }
  void TearDown() override {
    TGuestLineTest::TearDown();
    Device().Pace(false);
  }
  static TFt232r& Device() { return TFt232r::Get(); }
};

class TFtdiLineErrors : public TGadgetFtdiTest, public ::testing::WithParamInterface<TLineErrorCase> {};

// The faulty byte comes in a packet of its own, after the block before it
// has been delivered and before the data after it is sent: the text comes
// ahead of the block that holds the byte, where the tty layer put it.
// A parity error is told from framing only by the driver's counters.
TEST_P(TFtdiLineErrors, ComeAsTheirTextInOrderBetweenTheBlocksAroundThem) {
  const TLineErrorCase& c = GetParam();
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(Open());
  const serial_icounter_struct start = side.Counters();
  const std::string before = Pattern(20), after = Pattern(20, 'n');
  ASSERT_TRUE(Device().Send(before));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= before.size(); }, 10s));
  ASSERT_TRUE(Device().SendWithStatus(c.Flags, std::string(1, c.Byte)));
  std::vector<std::string> want{before, c.Text};
  if (*c.Data) want.push_back(c.Data);
  ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= want.size(); }, 10s)) << ShownBlocks(Got.Blocks());
  ASSERT_TRUE(Device().Send(after));
  want.push_back(after);
  ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= want.size(); }, 10s)) << ShownBlocks(Got.Blocks());
  Pump(300ms);  // nothing more may follow
  const serial_icounter_struct end = side.Counters();
  std::printf("%s on %s: %s; counters frame +%d parity +%d overrun +%d brk +%d\n", c.Name, Driver->Device.c_str(),
              ShownBlocks(Got.Blocks()).c_str(), end.frame - start.frame, end.parity - start.parity,
              end.overrun - start.overrun, end.brk - start.brk);
  EXPECT_EQ(Got.Blocks(), want);
  EXPECT_EQ(Got.Hangups, 0);
}

INSTANTIATE_TEST_SUITE_P(Gadget, TFtdiLineErrors, ::testing::ValuesIn(LineErrors),
                         [](const auto& info) { return std::string(info.param.Name); });

using GadgetFtdi = TGadgetFtdiTest;

// 0xFF comes doubled from the tty layer and 0x00 is a break's byte: all
// must pass as they are, both ways.
TEST_F(GadgetFtdi, EveryByteValuePassesBothWaysUnchanged) {
  ASSERT_TRUE(Open());
  const std::string all = AllByteValues();
  ASSERT_TRUE(Device().Send(all));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }, 15s)) << "got " << Got.ByteCount;
  EXPECT_EQ(Hex(Got.AllBytes()), Hex(all));
  Comm.ReceDelay = 0;
  ASSERT_TRUE(Comm.SendData(all.data(), static_cast<std::uint16_t>(all.size())));
  EXPECT_EQ(Hex(Device().Received(all.size(), 10s)), Hex(all));
}

// The modem status the chip sends (its first status byte) is what the tty
// shows of the lines a reader drives.
TEST_F(GadgetFtdi, TheModemLinesFollowTheChipsStatus) {
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(Open());
  struct TLines {
    unsigned Status;  // CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80
    int Shown;
  };
  const int lines = TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD;
  std::string seen;
  for (const TLines& c : {TLines{0x00, 0}, TLines{0xB0, TIOCM_CTS | TIOCM_DSR | TIOCM_CD}, TLines{0x40, TIOCM_RI},
                          TLines{0x30, TIOCM_CTS | TIOCM_DSR}}) {
    ASSERT_TRUE(Device().SetModem(c.Status));
    int got = -1;
    EXPECT_TRUE(Await([&] { return ::ioctl(side.Get(), TIOCMGET, &got) == 0 && (got & lines) == c.Shown; }, 5s))
        << std::hex << "status " << c.Status << ": TIOCMGET " << got;
    char row[48];
    std::snprintf(row, sizeof row, " %02x->%03x", c.Status, got & lines);
    seen += row;
  }
  std::printf("modem status -> TIOCMGET on %s:%s\n", Driver->Device.c_str(), seen.c_str());
}

// Each rate of the component's table, and rates beyond it in bits per
// second, as the divisor the driver sent, against the one the chip's
// formula gives, and what the chip makes of it.
TEST_F(GadgetFtdi, EveryRateReachesTheChipAsItsDivisor) {
  std::string table = "rate asked  divisor sent  formula  the chip runs at  off by\n";
  for (const TAskedRate& rate :
       TableAnd({57600u, 115200u, 230400u, 460800u, 921600u, 31250u, 250000u, 1000000u, 1234567u, 3000000u})) {
    const unsigned asked = rate.BitsPerSecond;
    SCOPED_TRACE(asked);
    ASSERT_TRUE(OpenAsking(rate));
    const std::map<std::string, std::string> state = Device().State();
    Comm.ClosePort();
    const unsigned divisor = ports::FtdiDivisor(asked);
    char formula[16];
    std::snprintf(formula, sizeof formula, "%04x/%04x", divisor & 0xFFFF, divisor >> 16);
    const std::string sent = state.count("divisor") ? state.at("divisor") : "none";
    const double runs = ports::FtdiChipRate(divisor);
    char row[160];
    std::snprintf(row, sizeof row, "%10u  %12s  %s  %16.1f  %+.2f%%\n", asked, sent.c_str(), formula, runs,
                  100.0 * (runs - asked) / asked);
    table += row;
    EXPECT_EQ(sent, formula);
    // The gadget's own reading of the divisor, as the chip takes it.
    EXPECT_NEAR(std::stod(state.count("baud") ? state.at("baud") : "0"), runs, 0.1);
  }
  std::printf("ftdi_sio on %s:\n%s", Driver->Device.c_str(), table.c_str());
}

// The frame the component asks for reaches the chip as the driver's
// SET_DATA: data bits, parity (1 odd, 2 even, 3 mark, 4 space) and stop
// bits (0 one, 2 two).
TEST_F(GadgetFtdi, EachFrameReachesTheChipAsItsFormat) {
  using pelcomm::TvDataBits, pelcomm::TvParity, pelcomm::TvStopBits;
  struct TFormatCase {
    TFrame Frame;
    const char* Format;  // bits parity stop, as the chip was told
  };
  const TFormatCase frames[] = {
      {{"8N1", TvDataBits::_8, TvParity::None, TvStopBits::_1}, "8 0 0"},
      {{"7E1", TvDataBits::_7, TvParity::Even, TvStopBits::_1}, "7 2 0"},
      {{"8O2", TvDataBits::_8, TvParity::Odd, TvStopBits::_2}, "8 1 2"},
      {{"7M1", TvDataBits::_7, TvParity::Mark, TvStopBits::_1}, "7 3 0"},
      {{"8S1", TvDataBits::_8, TvParity::Space, TvStopBits::_1}, "8 4 0"},
  };
  std::string seen;
  for (const TFormatCase& f : frames) {
    SCOPED_TRACE(f.Frame.Name);
    ASSERT_TRUE(Open(f.Frame));
    std::map<std::string, std::string> state = Device().State();
    Comm.ClosePort();
    const std::string format = state["bits"] + " " + state["parity"] + " " + state["stop"];
    seen += std::string(" ") + f.Frame.Name + "->" + format;
    EXPECT_EQ(format, f.Format);
  }
  std::printf("frames on %s, as the chip was told (bits parity stop):%s\n", Driver->Device.c_str(), seen.c_str());
}

// 110 bit/s: the 14-bit divisor overflows and the line runs at about 275
// while the tty reads back 110. What the program shows says so.
TEST_F(GadgetFtdi, At110TheLineRunsAtWhatTheChipMakesOfTheDivisor) {
  ASSERT_TRUE(Open(pelcomm::TvBaudRate::____110));
  const std::map<std::string, std::string> state = Device().State();
  EXPECT_EQ(Comm.ActualBaudRate(), 110u) << "the tty's word for it";
  Comm.ClosePort();
  ASSERT_EQ(state.count("divisor"), 1u);
  EXPECT_EQ(state.at("divisor"), "ea88/0001");
  const ports::TLineRate line = ports::LineRateOf(Driver->Device, 110);
  std::printf("110 on %s: divisor %s, the chip runs at %s; shown: %s\n", Driver->Device.c_str(),
              state.at("divisor").c_str(), state.at("baud").c_str(), line.Note.c_str());
  EXPECT_NEAR(line.Runs, std::stod(state.at("baud")), 0.5);
  EXPECT_EQ(line.Note, "110 bit/s runs at about 275 bit/s: FTDI chips cannot go below 183 bit/s");
  EXPECT_EQ(ports::LineRateOf(Driver->Device, 9600).Note, "");
}

// Paced at 9600, a packet every 16 ms (the chip's latency timer): 100
// bytes (104 ms on the line) are one block, 3000 bytes (3.1 s) a full block
// and the rest, the last no sooner than the line can carry them.
TEST_F(GadgetFtdi, APacedLineComesInBlocksAtItsRate) {
  ASSERT_TRUE(Device().Pace(true));
  ASSERT_TRUE(Open());
  struct TRun {
    std::size_t Bytes;
    std::vector<std::size_t> Blocks;
  };
  for (const TRun& run : {TRun{100, {100}}, TRun{3000, {2048, 952}}}) {
    Got.Log.clear();
    Got.ByteCount = 0;
    const std::string sent = Pattern(run.Bytes);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Device().Send(sent));
    ASSERT_TRUE(Await([&] { return Got.ByteCount >= sent.size(); }, 20s)) << "got " << Got.ByteCount;
    const double lineMs = run.Bytes * 10 * 1000.0 / 9600;
    const double lastMs = std::chrono::duration<double, std::milli>(Got.Log.back().At - t0).count();
    std::vector<std::size_t> sizes;
    for (const std::string& b : Got.Blocks()) sizes.push_back(b.size());
    std::printf("paced %zu bytes at 9600 on %s: blocks", run.Bytes, Driver->Device.c_str());
    for (std::size_t s : sizes) std::printf(" %zu", s);
    std::printf(", the last %.0f ms after the send (the line takes %.0f ms)\n", lastMs, lineMs);
    EXPECT_EQ(sizes, run.Blocks);
    EXPECT_EQ(Got.AllBytes(), sent);
    EXPECT_GE(lastMs, 0.95 * lineMs) << "the line was not paced";
  }
}

}  // namespace
