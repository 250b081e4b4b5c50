// The real pl2303, ch341 and cp210x on a PL2303 (type TA), a CH340 and a
// CP2102 answered in user space (scripts/guest/chips.py): the driver binds,
// every byte value passes, each rate and format as the chip decoded what
// the driver sent, against the driver's own formula, the modem lines, and a
// DCD drop. Each case prints what it saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Await.h"
#include "ChipLine.h"
#include "ports/LineRate.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

struct TChipCase {
  const char* Name;
  const TDriver& (*Gadget)();
  const char* SysfsDriver;  // /sys/class/tty/NAME/device/driver
};

void PrintTo(const TChipCase& c, std::ostream* out) { *out << c.Name; }

const TChipCase Chips[] = {
    {"Pl2303", GadgetPl2303, "pl2303"},
    {"Ch341", GadgetCh341, "ch341-uart"},
    {"Cp2102", GadgetCp2102, "cp210x"},
};

class TChipLine : public TChipLineTest, public ::testing::WithParamInterface<TChipCase> {
 protected:
  void SetUp() override { SetUpOnChip(GetParam().Gadget()); }
  bool OpenAt(unsigned rate) {
    Comm.BitsPerSecond = rate;
    return Open();
  }
};

TEST_P(TChipLine, TheDriverBindsAndItsNodeIsThere) {
  const std::string node = Driver->Device;
  const std::string name = std::filesystem::path(node).filename().string();
  std::error_code e;
  const auto driver = std::filesystem::read_symlink("/sys/class/tty/" + name + "/device/driver", e);
  EXPECT_EQ(driver.filename().string(), GetParam().SysfsDriver) << e.message();
  EXPECT_TRUE(OpensAgain(node));
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Comm.IsOpen());
  std::printf("%s: %s on %s\n", GetParam().Name, driver.filename().c_str(), node.c_str());
}

// 0xFF comes doubled from the tty layer, 0x00 is a break's byte, 0xEC is
// the CP2102's escape in event mode: all pass as they are, both ways.
TEST_P(TChipLine, EveryByteValuePassesBothWaysAt9600And115200) {
  const std::string all = AllByteValues();
  for (unsigned rate : {9600u, 115200u}) {
    SCOPED_TRACE(rate);
    Got.Log.clear();
    Got.ByteCount = 0;
    ASSERT_TRUE(OpenAt(rate));
    ASSERT_TRUE(Chip().Send(all));
    ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }, 15s)) << "got " << Got.ByteCount;
    EXPECT_EQ(Hex(Got.AllBytes()), Hex(all));
    Comm.ReceDelay = 0;
    ASSERT_TRUE(Comm.SendData(all.data(), static_cast<std::uint16_t>(all.size())));
    EXPECT_EQ(Hex(Chip().Received(all.size(), 10s)), Hex(all));
    Comm.ClosePort();
  }
}

// ---- the rates, as each driver encodes them

// pl2303: a rate of its table goes as it is; any other as a mantissa and an
// exponent of 12 MHz * 32 (types TA and TB; HXN sends every rate as it is).
// The tty reads back what the divisor makes, in whole bits per second.
struct TPl2303Rate {
  bool Direct;
  unsigned Mantissa, Exponent;
  double Runs;
  unsigned ReadBack;
};

TPl2303Rate Pl2303Rate(unsigned rate, bool divisors) {
  static const unsigned table[] = {75,    150,   300,    600,    1200,   1800,   2400,   3600,    4800,
                                   7200,  9600,  14400,  19200,  28800,  38400,  57600,  115200,  230400,
                                   460800, 614400, 921600, 1228800, 2457600, 3000000, 6000000};
  if (!divisors || std::find(std::begin(table), std::end(table), rate) != std::end(table))
    return {true, 0, 0, static_cast<double>(rate), rate};
  constexpr unsigned base = 12000000u * 32;
  unsigned mantissa = std::max(base / rate, 1u), exponent = 0;
  while (mantissa >= 2048) {
    if (exponent == 15) {
      mantissa = 2047;
      break;
    }
    mantissa >>= 1;
    ++exponent;
  }
  return {false, mantissa, exponent, base / static_cast<double>(mantissa << exponent), (base / mantissa) >> exponent};
}

// cp210x on a CP2102: below 1 Mbit/s the rate of its table whose range
// holds the rate asked, at or above it its top rate; never below 300. The
// tty reads back what was sent.
unsigned Cp2102Rate(unsigned rate) {
  static const struct {
    unsigned Rate, Highest;
  } table[] = {{300, 300},       {600, 600},       {1200, 1200},     {1800, 1800},     {2400, 2400},
               {4000, 4000},     {4800, 4803},     {7200, 7207},     {9600, 9612},     {14400, 14428},
               {16000, 16062},   {19200, 19250},   {28800, 28912},   {38400, 38601},   {51200, 51558},
               {56000, 56280},   {57600, 58053},   {64000, 64111},   {76800, 77608},   {115200, 117028},
               {128000, 129347}, {153600, 156868}, {230400, 237832}, {250000, 254234}, {256000, 273066},
               {460800, 491520}, {500000, 567138}, {576000, 670254}, {921600, 0xFFFFFFFF}};
  rate = std::clamp(rate, 300u, 1000000u);
  if (rate >= 1000000) return rate;
  for (const auto& r : table)
    if (rate <= r.Highest) return r.Rate;
  return 921600;
}

std::string Fixed(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", v);
  return s;
}

// Each rate of the component's table and the usual ones beyond it, with some
// odd ones: what the chip was sent and runs at, against the driver's formula,
// and what the tty reads back.
TEST_P(TChipLine, EveryRateReachesTheChipAsTheDriversFormulaHasIt) {
  std::string table = "rate asked  sent                            formula                 the chip runs at  "
                      "tty reads back\n";
  for (const TAskedRate& rate :
       TableAnd({57600u, 115200u, 230400u, 460800u, 921600u, 31250u, 250000u, 1000000u, 1234567u, 3000000u})) {
    const unsigned asked = rate.BitsPerSecond;
    SCOPED_TRACE(asked);
    ASSERT_TRUE(OpenAsking(rate));
    std::map<std::string, std::string> state = Chip().State();
    const unsigned readBack = Comm.ActualBaudRate();
    Comm.ClosePort();
    std::string sent, formula;
    double runs = 0;
    unsigned wantReadBack = 0;
    if (Driver == &GadgetPl2303()) {
      const TPl2303Rate r = Pl2303Rate(asked, state["variant"] != "hxn");
      char f[64];
      if (r.Direct)
        std::snprintf(f, sizeof f, "direct_%u", asked);
      else
        std::snprintf(f, sizeof f, "(m_%u_e_%u)", r.Mantissa, r.Exponent);
      formula = f;
      sent = state["sent"];
      EXPECT_NE(sent.find(formula), std::string::npos) << sent;
      runs = r.Runs;
      wantReadBack = r.ReadBack;
    } else if (Driver == &GadgetCh341()) {
      // The chip's version (0x31) takes bit 7 of the prescaler with it.
      const unsigned d = ports::Ch341Divisor(asked);
      char f[16];
      std::snprintf(f, sizeof f, "%02x/%02x", 0x80 | (d & 0xFF), d >> 8);
      formula = f;
      sent = state["prescaler"] + "/" + state["divisor"];
      EXPECT_EQ(sent, formula);
      runs = ports::Ch341ChipRate(d);
      wantReadBack = asked;  // the rate asked, not the one made
    } else {
      formula = std::to_string(Cp2102Rate(asked));
      sent = state["rate"];
      EXPECT_EQ(sent, formula);
      runs = Cp2102Rate(asked);
      wantReadBack = Cp2102Rate(asked);
    }
    // The gadget's own reading of what it was sent, as the chip takes it.
    EXPECT_NEAR(std::stod(state.count("rate") ? state["rate"] : "0"), runs, 0.1);
    EXPECT_EQ(readBack, wantReadBack);
    char row[200];
    std::snprintf(row, sizeof row, "%10u  %-30s  %-22s  %16s  %u\n", asked, sent.c_str(), formula.c_str(),
                  Fixed(runs).c_str(), readBack);
    table += row;
  }
  std::printf("%s on %s:\n%s", GetParam().SysfsDriver, Driver->Device.c_str(), table.c_str());
}

// ---- the formats

TEST_P(TChipLine, EachFormatReachesTheChip) {
  using pelcomm::TvDataBits, pelcomm::TvParity, pelcomm::TvStopBits;
  const TFrame frames[] = {
      {"8N1", TvDataBits::_8, TvParity::None, TvStopBits::_1},   {"7E1", TvDataBits::_7, TvParity::Even, TvStopBits::_1},
      {"8O2", TvDataBits::_8, TvParity::Odd, TvStopBits::_2},    {"5N2", TvDataBits::_5, TvParity::None, TvStopBits::_2},
      {"8M1", TvDataBits::_8, TvParity::Mark, TvStopBits::_1},   {"8S1", TvDataBits::_8, TvParity::Space, TvStopBits::_1},
  };
  std::string seen;
  for (const TFrame& f : frames) {
    SCOPED_TRACE(f.Name);
    ASSERT_TRUE(Open(f));
    const std::string format = Chip().State()["format"];
    Comm.ClosePort();
    seen += std::string(" ") + f.Name + "->" + format;
    // pl2303 sends one and a half stop bits for two with five data bits,
    // as a 16550 makes them.
    const std::string want = Driver == &GadgetPl2303() && std::string(f.Name) == "5N2" ? "5N1.5" : f.Name;
    EXPECT_EQ(format, want);
  }
  std::printf("formats on %s (%s), as the chip was told:%s\n", Driver->Device.c_str(), GetParam().SysfsDriver,
              seen.c_str());
}

// ---- the modem lines

int ModemLines(int fd) {
  int got = -1;
  if (::ioctl(fd, TIOCMGET, &got) != 0) return -1;
  return got & (TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD);
}

// The lines the chip reports are what the tty shows: pl2303 and ch341 from
// their interrupt endpoint, cp210x asked at each TIOCMGET.
TEST_P(TChipLine, TheModemLinesFollowTheChip) {
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(Open());
  struct TLines {
    const char* Names;
    int Shown;
  };
  std::string seen;
  for (const TLines& c : {TLines{"none", 0}, TLines{"CTS+DSR+DCD", TIOCM_CTS | TIOCM_DSR | TIOCM_CD},
                          TLines{"RI", TIOCM_RI}, TLines{"CTS+DSR+DCD", TIOCM_CTS | TIOCM_DSR | TIOCM_CD}}) {
    ASSERT_TRUE(Chip().SetModem(c.Names));
    EXPECT_TRUE(Await([&] { return ModemLines(side.Get()) == c.Shown; }, 5s))
        << c.Names << ": TIOCMGET " << std::hex << ModemLines(side.Get());
    char row[48];
    std::snprintf(row, sizeof row, " %s->%03x", c.Names, ModemLines(side.Get()));
    seen += row;
  }
  const auto state = Chip().State();
  std::printf("modem lines -> TIOCMGET on %s:%s; the driver set DTR %s RTS %s\n", Driver->Device.c_str(), seen.c_str(),
              state.at("dtr").c_str(), state.at("rts").c_str());
  EXPECT_EQ(state.at("dtr"), "1");
  EXPECT_EQ(state.at("rts"), "1");
  EXPECT_EQ(Got.Hangups, 0) << "the component keeps CLOCAL: a DCD drop does not end its line";
}

// Opened raw with CLOCAL off, a DCD drop hangs the tty up where the driver
// follows DCD (pl2303, ch341); cp210x reads the lines only when asked and
// never hangs up. The component sets CLOCAL, so its line lives on (above).
TEST_P(TChipLine, ADcdDropWithClocalOffHangsUpWhereTheDriverFollowsDcd) {
  const bool follows = Driver != &GadgetCp2102();
  ASSERT_TRUE(Chip().SetModem("CTS+DSR+DCD"));
  auto setClocal = [](int fd, bool on) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag = on ? t.c_cflag | CLOCAL | CREAD : (t.c_cflag & ~CLOCAL) | CREAD;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
  };
  const int fd = ::open(Driver->Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(setClocal(fd, false));
  EXPECT_TRUE(Await([&] { return (ModemLines(fd) & TIOCM_CD) != 0; }, 5s));
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Chip().SetModem("CTS+DSR"));
  pollfd pf{fd, POLLIN, 0};
  const int ready = ::poll(&pf, 1, follows ? 5000 : 1000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped);
  const bool hungUp = ready > 0 && (pf.revents & POLLHUP);
  std::printf("DCD dropped on %s (%s), CLOCAL off: %s after %lld ms\n", Driver->Device.c_str(), GetParam().SysfsDriver,
              hungUp ? "hung up" : "no hang-up", static_cast<long long>(ms.count()));
  EXPECT_EQ(hungUp, follows);
  ::close(fd);
  // The tty keeps its settings from one open to the next: CLOCAL back on.
  ASSERT_TRUE(Chip().SetModem("CTS+DSR+DCD"));
  const int again = ::open(Driver->Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(setClocal(again, true));
  ::close(again);
}

INSTANTIATE_TEST_SUITE_P(Chip, TChipLine, ::testing::ValuesIn(Chips),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
