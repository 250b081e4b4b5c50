// The real cdc_acm against the kernel's ACM function: blocks, every byte
// value both ways, a break from the device side, and the rates the driver
// takes.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Await.h"
#include "Gadget.h"
#include "GuestLine.h"
#include "Termios2Probe.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

class GadgetAcm : public TGuestLineTest {
 protected:
  void SetUp() override {
    SetUpOn(guest::GadgetAcm());
    End = std::make_unique<TDeviceEnd>(*Driver);
    ASSERT_TRUE(End->Ready()) << "no " << AcmGadgetSide();
  }
  std::unique_ptr<TDeviceEnd> End;
};

TEST_F(GadgetAcm, ThreeThousandBytesComeAsAFullBlockAndTheRest) {
  ASSERT_TRUE(Open());
  const std::string sent = Pattern(3000);
  ASSERT_TRUE(End->Send(sent));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= sent.size(); }, 15s)) << "got " << Got.ByteCount;
  std::vector<std::size_t> sizes;
  for (const std::string& b : Got.Blocks()) sizes.push_back(b.size());
  std::printf("3000 bytes on %s: blocks", Driver->Device.c_str());
  for (std::size_t s : sizes) std::printf(" %zu", s);
  std::printf("\n");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2048, 952}));
  EXPECT_EQ(Got.AllBytes(), sent);
}

TEST_F(GadgetAcm, EveryByteValuePassesBothWaysUnchanged) {
  ASSERT_TRUE(Open());
  const std::string all = AllByteValues();
  ASSERT_TRUE(End->Send(all));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= all.size(); }, 15s)) << "got " << Got.ByteCount;
  EXPECT_EQ(Hex(Got.AllBytes()), Hex(all));
  Comm.ReceDelay = 0;
  ASSERT_TRUE(Comm.SendData(all.data(), static_cast<std::uint16_t>(all.size())));
  EXPECT_EQ(Hex(End->Received(all.size(), 10s)), Hex(all));
}

// The ACM function sends a break as SERIAL_STATE; cdc_acm puts it in as a
// 00 byte with the break flag.
TEST_F(GadgetAcm, ABreakFromTheDeviceComesAsItsTextBetweenTheBlocks) {
  ASSERT_TRUE(Open());
  const std::string before = Pattern(20), after = Pattern(20, 'n');
  ASSERT_TRUE(End->Send(before));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= before.size(); }, 10s));
  ASSERT_EQ(::tcsendbreak(End->Fd(), 0), 0);
  ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= 2; }, 10s));
  ASSERT_TRUE(End->Send(after));
  ASSERT_TRUE(Await([&] { return Got.Blocks().size() >= 3; }, 10s));
  Pump(300ms);
  const std::vector<std::string> blocks = Got.Blocks();
  std::printf("break on %s:", Driver->Device.c_str());
  for (const std::string& b : blocks) std::printf(" [%s]", b.rfind("Comm Event:", 0) == 0 ? b.c_str() : Hex(b).c_str());
  std::printf("\n");
  EXPECT_EQ(blocks, (std::vector<std::string>{before, BreakText, after}));
}

// cdc_acm takes any rate (it passes it on in SET_LINE_CODING): each of the
// table's, and rates beyond it in bits per second, read back while open, and
// the line is given back at close.
TEST_F(GadgetAcm, EveryRateReadsBack) {
  TSideView side(Driver->Device);
  ASSERT_GE(side.Get(), 0);
  ASSERT_TRUE(ostest::WriteKernelRate(side.Get(), 57600));
  ostest::TKernelLine found{};
  ASSERT_TRUE(ostest::ReadKernelLine(side.Get(), found));
  std::string table;
  for (const TAskedRate& rate :
       TableAnd({57600u, 115200u, 230400u, 460800u, 921600u, 31250u, 250000u, 1000000u, 1234567u})) {
    const unsigned asked = rate.BitsPerSecond;
    SCOPED_TRACE(asked);
    ASSERT_TRUE(OpenAsking(rate));
    ostest::TKernelRate got{};
    ASSERT_TRUE(ostest::ReadKernelRate(side.Get(), got));
    Comm.ClosePort();
    table += " " + std::to_string(asked) + "->" + std::to_string(got.Out);
    EXPECT_EQ(got.Out, asked);
    EXPECT_EQ(got.In, asked);
    ostest::TKernelLine back{};
    ASSERT_TRUE(ostest::ReadKernelLine(side.Get(), back));
    EXPECT_EQ(back, found) << "the line is not given back as found at close";
  }
  std::printf("cdc_acm rates on %s, set -> read back:%s\n", Driver->Device.c_str(), table.c_str());
}

}  // namespace
