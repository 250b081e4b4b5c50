// The gadgets taken off their controller (as a cable pulled out) under an
// open port, while it reads and while a write is held: one hang-up, and
// once the port is closed and the gadget is back, the same device node
// opens again and carries data. The FT232R and the ACM function in the
// gadget group, the three chips in the chip group.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Await.h"
#include "Gadget.h"
#include "GuestLine.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct TUnplugCase {
  const char* Name;
  const TDriver& (*Gadget)();
  bool HeldWrite;
};

// gtest names a case by this, not by its bytes.
void PrintTo(const TUnplugCase& c, std::ostream* out) { *out << c.Name; }

class TGadgetUnplug : public TGuestLineTest, public ::testing::WithParamInterface<TUnplugCase> {
 protected:
  void SetUp() override {
    const TDriver& gadget = GetParam().Gadget();
    if (IsChip(gadget)) {
      ASSERT_TRUE(TChip::Of(gadget).Idle());
      SetUpOn(gadget, ChipQuiet);
    } else {
      SetUpOn(gadget);
    }
    if (HasFatalFailure()) return;
    End = std::make_unique<TDeviceEnd>(*Driver);
    ASSERT_TRUE(End->Ready()) << "the gadget's own end does not open";
  }
  void TearDown() override {
    TGuestLineTest::TearDown();
    if (End) End->Release();
    if (Driver && !Exists(Driver->Device)) {  // leave the gadget in for the next case
      End.reset();
      PlugIn(*Driver);
      Await([&] { return Exists(Driver->Device); }, 15s);
    }
  }
  std::unique_ptr<TDeviceEnd> End;
};

TEST_P(TGadgetUnplug, OneHangupThenTheSameNodeAfterThePlugIn) {
  const std::string node = Driver->Device;
  ASSERT_TRUE(Open());
  if (GetParam().HeldWrite) {
    ASSERT_TRUE(End->Hold());
    ASSERT_TRUE(HoldAWrite());
  } else {
    const std::string sent = Pattern(100);
    ASSERT_TRUE(End->Send(sent));
    ASSERT_TRUE(Await([&] { return Got.ByteCount >= sent.size(); }, 10s));
  }

  const auto pulled = std::chrono::steady_clock::now();
  ASSERT_TRUE(Unplug(*Driver));
  ASSERT_TRUE(Await([&] { return Got.Hangups > 0; }, 10s)) << "no hang-up";
  const auto heard = std::chrono::steady_clock::now();
  Pump(500ms);  // no second one
  EXPECT_EQ(Got.Hangups, 1);
  EXPECT_EQ(Got.WrongSender, 0);
  Comm.ClosePort();
  ASSERT_TRUE(Await([&] { return !Exists(node); }, 10s)) << "the node outlived the gadget";
  End->Release();

  const auto pluggedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(PlugIn(*Driver));
  ASSERT_TRUE(Await([&] { return Exists(node); }, 15s)) << node << " did not come back";
  const auto back = std::chrono::steady_clock::now();
  // The ACM function's tty was hung up too, and may still give a byte of
  // the held write: the gadget's own side, not the line under test.
  End.reset();
  ASSERT_TRUE(Driver != &GadgetAcm() || QuietLine(AcmGadgetSide()));
  End = std::make_unique<TDeviceEnd>(*Driver);
  ASSERT_TRUE(OpensAgain(node));
  ASSERT_TRUE(Open());
  const std::string in = Pattern(50, 'k'), out = "back out";
  const std::size_t had = Got.ByteCount;
  ASSERT_TRUE(End->Send(in));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= had + in.size(); }, 10s));
  EXPECT_EQ(Got.Blocks().back(), in);
  ASSERT_TRUE(Comm.SendData(out.data(), static_cast<std::uint16_t>(out.size())));
  // The ACM function's own side keeps what it had taken of the held write
  // across the reconnection, and hands it on first: not the line's doing.
  std::string came;
  testsupport::Await([&] {
    came += End->Received(65536, 50ms);
    return came.ends_with(out);
  }, 10s);
  const std::size_t stale = came.size() >= out.size() ? came.size() - out.size() : 0;
  EXPECT_EQ(came.substr(stale), out);
  EXPECT_EQ(came.substr(0, stale), std::string(stale, 0x3C)) << "only the held write may come before it";
  EXPECT_EQ(Got.Hangups, 1);
  auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("%s %s: hang-up %lld ms after the unplug, %s back %lld ms after the plug-in; %zu bytes of the held "
              "write came to the device end after it\n",
              Driver->Name, GetParam().Name, ms(heard - pulled), node.c_str(), ms(back - pluggedAt), stale);
}

INSTANTIATE_TEST_SUITE_P(Gadget, TGadgetUnplug,
                         ::testing::Values(TUnplugCase{"FtdiWhileReading", GadgetFtdi, false},
                                           TUnplugCase{"FtdiWhileAWriteIsHeld", GadgetFtdi, true},
                                           TUnplugCase{"AcmWhileReading", GadgetAcm, false},
                                           TUnplugCase{"AcmWhileAWriteIsHeld", GadgetAcm, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

INSTANTIATE_TEST_SUITE_P(Chip, TGadgetUnplug,
                         ::testing::Values(TUnplugCase{"Pl2303WhileReading", GadgetPl2303, false},
                                           TUnplugCase{"Pl2303WhileAWriteIsHeld", GadgetPl2303, true},
                                           TUnplugCase{"Ch341WhileReading", GadgetCh341, false},
                                           TUnplugCase{"Ch341WhileAWriteIsHeld", GadgetCh341, true},
                                           TUnplugCase{"Cp2102WhileReading", GadgetCp2102, false},
                                           TUnplugCase{"Cp2102WhileAWriteIsHeld", GadgetCp2102, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
