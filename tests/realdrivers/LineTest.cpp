// Blocks, bytes and rates through both real drivers: the 16550A's 8250
// driver and the FTDI adapter's ftdi_sio.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "Await.h"
#include "GuestLine.h"
#include "Termios2Probe.h"

using namespace guest;
using namespace std::chrono_literals;
using pelcomm::TvBaudRate;
using testsupport::Await;

namespace {

class TBothDrivers : public TGuestLineTest, public ::testing::WithParamInterface<const TDriver*> {
 protected:
  void SetUp() override { SetUpOn(*GetParam()); }
};

TEST_P(TBothDrivers, ThreeThousandBytesComeAsAFullBlockAndTheRest) {
  ASSERT_TRUE(Open());
  const std::string sent = Pattern(3000);
  ASSERT_TRUE(Host().Write(Driver->HostPort, sent));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= sent.size(); }, 15s)) << "got " << Got.ByteCount;
  const std::vector<std::string> blocks = Got.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].size(), 2048u);
  EXPECT_EQ(blocks[1].size(), 952u);
  EXPECT_EQ(Got.AllBytes(), sent);
  EXPECT_EQ(Got.Unterminated, 0);
}

// 0x11 and 0x13 would be eaten by XON/XOFF, 0xFF doubled by the error
// marks, 0x00 taken for a break: all must pass as they are.
TEST_P(TBothDrivers, EveryByteValuePassesBothWaysUnchanged) {
  ASSERT_TRUE(Open());
  const std::string all = AllByteValues();
  ASSERT_TRUE(Host().Write(Driver->HostPort, all));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }, 15s)) << "got " << Got.ByteCount;
  EXPECT_EQ(Hex(Got.AllBytes()), Hex(all));

  Comm.ReceDelay = 0;
  ASSERT_TRUE(Comm.SendData(all.data(), static_cast<std::uint16_t>(all.size())));
  EXPECT_EQ(Hex(Host().Read(Driver->HostPort, all.size(), 10s)), Hex(all));
  EXPECT_EQ(Got.Hangups, 0);
}

// Each of the component's rates, read back from the kernel while the port
// is open, and the whole line given back as found at each close. The line is first set to a rate the component never asks for,
// (57600), to tell "kept the previous rate" from "took it".
TEST_P(TBothDrivers, EveryRateReadsBackAsTheDriverTakesIt) {
  const bool uart = Driver == &Uart();
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(ostest::WriteKernelRate(side.Get(), 57600));
  ostest::TKernelRate start{};
  ASSERT_TRUE(ostest::ReadKernelRate(side.Get(), start));
  ostest::TKernelLine found{};
  ASSERT_TRUE(ostest::ReadKernelLine(side.Get(), found));
  std::string table;
  for (unsigned i = 0; i < std::size(pelcomm::BaudRates); ++i) {
    const auto rate = static_cast<TvBaudRate>(i);
    const unsigned asked = pelcomm::RateOf(rate);
    SCOPED_TRACE(asked);
    ASSERT_TRUE(Open(rate));
    ostest::TKernelRate got{};
    ASSERT_TRUE(ostest::ReadKernelRate(side.Get(), got));
    Comm.ClosePort();
    table += std::to_string(asked) + " -> " + std::to_string(got.Out) + "\n";
    // The 16550's clock gives at most 115200: serial_core keeps the rate it
    // had, and says nothing.
    const unsigned want = uart && asked > 115200 ? start.Out : asked;
    EXPECT_EQ(got.Out, want);
    EXPECT_EQ(got.In, want);
    ostest::TKernelLine back{};
    ASSERT_TRUE(ostest::ReadKernelLine(side.Get(), back));
    EXPECT_EQ(back, found) << "the line is not given back as found at close";
  }
  std::printf("%s rates, set -> read back:\n%s", Driver->Name, table.c_str());
}

// The rates readers use beyond the table, asked in bits per second: what
// the driver runs the line at is what ActualBaudRate says, so a rate the
// 16550 cannot make shows as the one it kept instead of passing for taken.
TEST_P(TBothDrivers, RatesBeyondTheTableAreTakenOrReported) {
  const bool uart = Driver == &Uart();
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(ostest::WriteKernelRate(side.Get(), 9600));
  std::string table;
  for (unsigned asked : {57600u, 115200u, 230400u, 460800u, 921600u}) {
    SCOPED_TRACE(asked);
    Comm.BitsPerSecond = asked;
    ASSERT_TRUE(Open());
    ostest::TKernelRate got{};
    ASSERT_TRUE(ostest::ReadKernelRate(side.Get(), got));
    const unsigned reported = Comm.ActualBaudRate();
    Comm.ClosePort();
    table += std::to_string(asked) + " -> " + std::to_string(got.Out) + "\n";
    EXPECT_EQ(reported, got.Out);
    EXPECT_EQ(got.Out, uart && asked > 115200 ? 9600u : asked);
  }
  Comm.BitsPerSecond = 0;
  std::printf("%s rates beyond the table, set -> read back:\n%s", Driver->Name, table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Uart, TBothDrivers, ::testing::Values(&Uart()),
                         [](const auto&) { return std::string("uart"); });
INSTANTIATE_TEST_SUITE_P(Usb, TBothDrivers, ::testing::Values(&Usb()),
                         [](const auto&) { return std::string("usb"); });

}  // namespace
