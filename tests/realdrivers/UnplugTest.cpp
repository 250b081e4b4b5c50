// The FTDI adapter pulled out (QEMU's device_del) under an open port, while
// it reads and while a write is held: one hang-up, no spin, and once the
// port is closed and the adapter is back, the same device node opens again.
// A process that kept the dead descriptor would get the next node instead.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Await.h"
#include "GuestLine.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;
using testsupport::Pump;

namespace {

const char* const Unplug = "device_del ftdi";
const char* const PlugInCommand = "device_add usb-serial,bus=xhci.0,chardev=u0,id=ftdi,always-plugged=on";
const std::string NextNode = "/dev/ttyUSB1";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// QEMU lets go of the adapter's chardev a little after the unplug: until
// then a new adapter on it is refused as "in use".
bool PlugIn() {
  std::optional<std::string> reply;
  Await([&] {
    reply = THost::Get().TryMonitor(PlugInCommand);
    return !reply || reply->find("in use") == std::string::npos;
  }, 10s);
  if (reply && !reply->empty()) ADD_FAILURE() << "plugging the adapter in: " << *reply;
  return reply && reply->empty();
}

struct TUnplugCase {
  const char* Name;
  bool HeldWrite;
};

class TUsbUnplug : public TGuestLineTest, public ::testing::WithParamInterface<TUnplugCase> {
 protected:
  void SetUp() override { SetUpOn(Usb()); }
  void TearDown() override {
    TGuestLineTest::TearDown();
    Host().Call(std::string("drain ") + Driver->HostPort + " 0");
    if (!Exists(Driver->Device)) {  // leave the adapter in for the next case
      PlugIn();
      Await([&] { return Exists(Driver->Device); }, 15s);
    }
  }
};

TEST_P(TUsbUnplug, OneHangupNoSpinAndTheSameDeviceOpensAgain) {
  ASSERT_TRUE(Exists(Driver->Device));
  ASSERT_FALSE(Exists(NextNode));
  ASSERT_TRUE(Open());
  if (GetParam().HeldWrite) {
    // QEMU's model passes what the guest writes on only as fast as the far
    // end reads it: read slowly, and the driver's buffer stays full.
    ASSERT_TRUE(Host().Call(std::string("drain ") + Driver->HostPort + " 16000"));
    ASSERT_TRUE(HoldAWrite());
  } else {
    const std::string sent = Pattern(100);
    ASSERT_TRUE(Host().Write(Driver->HostPort, sent));
    ASSERT_TRUE(Await([&] { return Got.ByteCount >= sent.size(); }, 10s));
  }

  const auto pulled = std::chrono::steady_clock::now();
  ASSERT_TRUE(Host().Monitor(Unplug));
  ASSERT_TRUE(Await([&] { return Got.Hangups > 0; }, 10s)) << "no hang-up";
  const auto heard = std::chrono::steady_clock::now();
  const auto cpu = testsupport::ProcessCpuTime();
  Pump(1s);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::ProcessCpuTime() - cpu);
  EXPECT_LT(spent.count(), 300) << "CPU time in the second after the hang-up, ms";
  std::printf("%s: hang-up %lld ms after the unplug command, %lld ms of CPU in the second after\n",
              GetParam().Name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(heard - pulled).count()),
              static_cast<long long>(spent.count()));
  EXPECT_EQ(Got.Hangups, 1);
  EXPECT_EQ(Got.WrongSender, 0);
  Comm.ClosePort();
  ASSERT_TRUE(Await([&] { return !Exists(Driver->Device); }, 10s)) << "the node outlived the adapter";
  ASSERT_TRUE(Host().Call(std::string("drain ") + Driver->HostPort + " 0"));
  ASSERT_TRUE(Host().Flush(Driver->HostPort));

  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(Await([&] { return Exists(Driver->Device) || Exists(NextNode); }, 15s)) << "the adapter did not come back";
  EXPECT_TRUE(Exists(Driver->Device));
  EXPECT_FALSE(Exists(NextNode)) << "the old descriptor was still open at the plug-in";

  ASSERT_TRUE(OpensAgain(Driver->Device));
  ASSERT_TRUE(Open());
  const std::string in = Pattern(50, 'k'), out = "back out";
  const std::size_t had = Got.ByteCount;
  ASSERT_TRUE(Host().Write(Driver->HostPort, in));
  ASSERT_TRUE(Await([&] { return Got.ByteCount >= had + in.size(); }, 10s));
  EXPECT_EQ(Got.Blocks().back(), in);
  ASSERT_TRUE(Comm.SendData(out.data(), static_cast<std::uint16_t>(out.size())));
  EXPECT_EQ(Host().Read(Driver->HostPort, out.size(), 10s), out);
  EXPECT_EQ(Got.Hangups, 1);
}

INSTANTIATE_TEST_SUITE_P(Usb, TUsbUnplug,
                         ::testing::Values(TUnplugCase{"WhileReading", false}, TUnplugCase{"WhileAWriteIsHeld", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// What the check on the node name rests on: a descriptor kept open over the
// unplug holds the node's number, and the adapter comes back as the next one.
class UsbKeptDescriptor : public TGuestLineTest {
 protected:
  void SetUp() override { SetUpOn(Usb()); }
  void TearDown() override {
    Kept.reset();
    if (!Exists(Driver->Device)) {  // give the adapter its own name back
      Host().Monitor(Unplug);
      Await([&] { return !Exists(NextNode); }, 10s);
      PlugIn();
      Await([&] { return Exists(Driver->Device); }, 15s);
    }
  }
  std::unique_ptr<TSideView> Kept;
};

TEST_F(UsbKeptDescriptor, TheAdapterComesBackUnderTheNextName) {
  Kept = std::make_unique<TSideView>(Driver->Device);
  ASSERT_GE(Kept->Get(), 0);
  ASSERT_TRUE(Host().Monitor(Unplug));
  ASSERT_TRUE(Await([&] { return !Exists(Driver->Device); }, 10s));
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(Await([&] { return Exists(NextNode) || Exists(Driver->Device); }, 15s));
  EXPECT_TRUE(Exists(NextNode));
  EXPECT_FALSE(Exists(Driver->Device));
}

}  // namespace
