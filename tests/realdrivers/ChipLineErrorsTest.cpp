// Line errors as each of the real pl2303, ch341 and cp210x drivers passes
// them on, from chips that report them as the real ones do:
//   cp210x  in-band (event mode), with counters: each error as its text;
//   pl2303  one mark for parity and framing alike, no counters, overruns
//           dropped: the component cannot tell the two apart;
//   ch341   nothing: every byte arrives as data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Await.h"
#include "ChipLine.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

const char* const Parity = "Comm Event: CE_RXPARITY, EvtMask = 4";
const char* const Framing = "Comm Event: CE_FRAME, EvtMask = 8";
const char* const Overrun = "Comm Event: CE_OVERRUN, EvtMask = 2";
const char* const Break = "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 16";
// pl2303 with parity checked: the mark is a parity or a framing error, and
// the component names both (BareMarkErrors).
const char* const ParityOrFraming = "Comm Event: CE_FRAME and CE_RXPARITY, EvtMask = 12";

struct TStep {
  const char* Flags;  // the line status the chip reports with the byte
  char Byte;
  const char* Text;   // nullptr: none comes
};

struct TErrorRun {
  const char* Name;
  const TDriver& (*Gadget)();
  pelcomm::TvParity Parity;  // of the line, eight data bits and one stop bit
  std::vector<TStep> Steps;
};

void PrintTo(const TErrorRun& r, std::ostream* out) { *out << r.Name; }

using P = pelcomm::TvParity;
const TErrorRun Runs[] = {
    // cp210x counts a break with framing as the break alone.
    {"Cp2102", GadgetCp2102, P::Even,
     {{"PE", 'P', Parity}, {"FE", 'F', Framing}, {"OE", 'O', Overrun}, {"BI", '\0', Break}, {"BI+FE", '\0', Break}}},
    // pl2303: without parity checked a mark can only be framing; an overrun
    // leaves nothing but the byte.
    {"Pl2303", GadgetPl2303, P::None,
     {{"PE", 'P', Framing}, {"FE", 'F', Framing}, {"OE", 'O', nullptr}, {"BI", '\0', Break}, {"BI+FE", '\0', Break}}},
    // ... and with parity checked it is either.
    {"Pl2303WithParityChecked", GadgetPl2303, P::Even,
     {{"PE", 'P', ParityOrFraming}, {"FE", 'F', ParityOrFraming}, {"BI", '\0', Break}}},
    // ch341 reads no line status: every byte comes as data, a break's 00 too.
    {"Ch341", GadgetCh341, P::Even,
     {{"PE", 'P', nullptr}, {"FE", 'F', nullptr}, {"OE", 'O', nullptr}, {"BI", '\0', nullptr},
      {"BI+FE", '\0', nullptr}}},
};

class TChipLineErrors : public TChipLineTest, public ::testing::WithParamInterface<TErrorRun> {
 protected:
  void SetUp() override { SetUpOnChip(GetParam().Gadget()); }
};

// Where the driver counts errors, what it counted; else that it has no
// counters at all (TIOCGICOUNT refused), so no mark can be refined.
std::string CountersOf(int fd, const serial_icounter_struct* start) {
  serial_icounter_struct c{};
  if (::ioctl(fd, TIOCGICOUNT, &c) != 0) return std::string("no counters (") + std::strerror(errno) + ")";
  if (!start) return "";
  char s[96];
  std::snprintf(s, sizeof s, "counters frame +%d parity +%d overrun +%d brk +%d", c.frame - start->frame,
                c.parity - start->parity, c.overrun - start->overrun, c.brk - start->brk);
  return s;
}

// A marker block, then each faulty byte once what came before it has been
// delivered, and a marker after each: a text, where the driver gives one,
// comes between the blocks around it, ahead of what of the byte is data
// (the byte itself; nothing for a break, but on ch341 its 00).
TEST_P(TChipLineErrors, ComeAsTheDriverReportsThemBetweenTheBlocksAroundThem) {
  const TErrorRun& run = GetParam();
  TChip& chip = Chip();
  ASSERT_TRUE(Open({run.Name, pelcomm::TvDataBits::_8, run.Parity, pelcomm::TvStopBits::_1}));
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  serial_icounter_struct start{};
  const bool counted = ::ioctl(side.Get(), TIOCGICOUNT, &start) == 0;
  EXPECT_EQ(counted, Driver == &GadgetCp2102()) << "only cp210x keeps counters";
  std::vector<std::string> want;
  auto seen = [&](const char* what) {
    EXPECT_TRUE(Await([&] { return Got.Blocks().size() >= want.size(); }, 10s))
        << what << ": " << ShownBlocks(Got.Blocks());
    return Got.Blocks().size() >= want.size();
  };
  char marker = 'a';
  for (const TStep& step : run.Steps) {
    SCOPED_TRACE(step.Flags);
    want.push_back(std::string(3, marker));
    ASSERT_TRUE(chip.Send(std::string(3, marker++)));
    ASSERT_TRUE(seen("the block before"));
    ASSERT_TRUE(chip.SendWithStatus(step.Flags, std::string(1, step.Byte)));
    if (step.Text) want.push_back(step.Text);
    if (step.Byte != '\0' || Driver == &GadgetCh341()) want.push_back(std::string(1, step.Byte));
    ASSERT_TRUE(seen(step.Flags));
  }
  want.push_back(std::string(3, marker));
  ASSERT_TRUE(chip.Send(want.back()));
  ASSERT_TRUE(seen("the last block"));
  Pump(300ms);  // nothing more may follow
  std::printf("%s on %s: %s; %s\n", run.Name, Driver->Device.c_str(), ShownBlocks(Got.Blocks()).c_str(),
              CountersOf(side.Get(), counted ? &start : nullptr).c_str());
  EXPECT_EQ(Got.Blocks(), want) << ShownBlocks(Got.Blocks());
  EXPECT_EQ(Got.Hangups, 0);
}

INSTANTIATE_TEST_SUITE_P(Chip, TChipLineErrors, ::testing::ValuesIn(Runs),
                         [](const auto& info) { return std::string(info.param.Name); });

// cp210x reports line errors only in its event mode, which it turns on while
// INPCK is set: the component keeps INPCK on in every frame. Without it an
// errored byte comes as plain data.
TEST(ChipCp2102, TheComponentKeepsInpckOnAndWithItTheDriversEventMode) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  const std::string node = GadgetCp2102().Device;
  ASSERT_FALSE(node.empty()) << "no CP2102: these cases run under with-gadgets --cp2102";
  TChip& chip = TChip::Of(GadgetCp2102());
  ASSERT_TRUE(chip.Idle());
  ASSERT_TRUE(QuietLine(node, ChipQuiet));

  // Raw without INPCK: no event mode, and the errored byte is plain.
  const int raw = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(raw, &t), 0);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_iflag &= ~(INPCK | PARMRK);
  ASSERT_EQ(::tcsetattr(raw, TCSANOW, &t), 0);
  EXPECT_EQ(chip.State()["esc"], "00");
  ASSERT_TRUE(chip.SendWithStatus("PE", "P"));
  std::string plain;
  Await([&] {
    pollfd pf{raw, POLLIN, 0};
    char b[16];
    if (::poll(&pf, 1, 50) > 0) {
      ssize_t n = ::read(raw, b, sizeof b);
      if (n > 0) plain.append(b, static_cast<std::size_t>(n));
    }
    return !plain.empty();
  }, 5s);
  EXPECT_EQ(plain, "P");
  ::close(raw);

  using pelcomm::TvDataBits, pelcomm::TvParity, pelcomm::TvStopBits;
  std::string seen;
  for (const TFrame& f : {TFrame{"8N1", TvDataBits::_8, TvParity::None, TvStopBits::_1},
                          TFrame{"7E1", TvDataBits::_7, TvParity::Even, TvStopBits::_1},
                          TFrame{"8O2", TvDataBits::_8, TvParity::Odd, TvStopBits::_2},
                          TFrame{"8S1", TvDataBits::_8, TvParity::Space, TvStopBits::_1}}) {
    SCOPED_TRACE(f.Name);
    testsupport::TNoRealPorts noPorts;
    pelcomm::TPelComm32 comm;
    ASSERT_TRUE(OpenOn(comm, node, pelcomm::TvBaudRate::___9600, f));
    TSideView side(node);
    termios now{};
    ASSERT_EQ(::tcgetattr(side.Get(), &now), 0);
    const std::string esc = chip.State()["esc"];
    comm.ClosePort();
    const std::string after = chip.State()["esc"];
    seen += std::string(" ") + f.Name + " esc " + esc + " (" + after + " after the close)";
    EXPECT_TRUE(now.c_iflag & INPCK);
    EXPECT_EQ(esc, "ec");
    EXPECT_EQ(after, "00") << "the close ends event mode";
  }
  std::printf("cp210x event mode on %s: raw without INPCK esc 00, the errored byte plain; through the component:%s\n",
              node.c_str(), seen.c_str());
}

}  // namespace
