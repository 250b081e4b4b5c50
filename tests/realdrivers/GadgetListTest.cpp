// The port list and the usb: selectors on the tier's USB gadgets: an
// FT232R on ftdi_sio beside QEMU's FTDI model (the same ids, other serial
// numbers) and the kernel's ACM function on cdc_acm.
#include <gtest/gtest.h>

#include <string>

#include "Gadget.h"
#include "GuestProgram.h"

using namespace guest;

namespace {

TEST(GadgetList, BothGadgetsAreListedWithTheirDriversIdsAndSerialNumbers) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  const TRun list = Cardprobe({"list", "--json"});
  ASSERT_TRUE(testsupport::ExitedWith(list.Status, 0)) << list.Out << list.Err;
  const std::string ftdi = LineFor(list.Out, GadgetFtdi().Device);
  const std::string acm = LineFor(list.Out, GadgetAcm().Device);
  for (const char* part : {"\"description\":\"FTDI FT232R USB UART, serial A5EMU001\"", "\"driver\":\"ftdi_sio\"",
                           "\"vid\":\"0403\",\"pid\":\"6001\"", "\"serial\":\"A5EMU001\"", "\"interface\":0"})
    EXPECT_NE(ftdi.find(part), std::string::npos) << part << " in " << list.Out;
  for (const char* part : {"\"driver\":\"cdc_acm\"", "\"vid\":\"1d6b\",\"pid\":\"0104\"", "\"serial\":\"ACM0001\"",
                           "\"interface\":0"})
    EXPECT_NE(acm.find(part), std::string::npos) << part << " in " << list.Out;
}

// Two adapters with the same ids: without a serial number the selector is
// a usage error that lists both; with one it names the gadget.
TEST(GadgetList, TheSelectorTellsTwoFtdiAdaptersApartBySerialNumber) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  const TRun both = Cardprobe({"check", "--device", "usb:0403:6001"});
  EXPECT_TRUE(testsupport::ExitedWith(both.Status, 2)) << both.Err;
  EXPECT_NE(both.Err.find("usb:0403:6001 matches 2 devices"), std::string::npos) << both.Err;
  EXPECT_NE(both.Err.find(GadgetFtdi().Device + "  FTDI FT232R USB UART, serial A5EMU001"), std::string::npos)
      << both.Err;
  EXPECT_NE(both.Err.find("/dev/ttyUSB0  QEMU QEMU USB SERIAL"), std::string::npos) << both.Err;

  // Named by its serial number: opened, and nothing answers within the time.
  const TRun one = Cardprobe({"check", "--json", "--timeout", "300", "--device", "usb:0403:6001:A5EMU001"});
  EXPECT_TRUE(testsupport::ExitedWith(one.Status, 1)) << one.Out << one.Err;
  EXPECT_NE(one.Out.find("\"device\":\"" + GadgetFtdi().Device + "\""), std::string::npos) << one.Out;
  EXPECT_NE(one.Out.find("no reply within 300 ms"), std::string::npos) << one.Out;
}

}  // namespace
