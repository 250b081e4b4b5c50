// What a line really runs at: the divisors ftdi_sio sends (as an FT232R
// reads them back in the real-driver tier), the rates an FTDI chip makes of
// them, and the driver found through sysfs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "ports/LineRate.h"

namespace {

struct TDivisorCase {
  unsigned Rate;
  unsigned Divisor;  // wValue | wIndex << 16
  double ChipRate;
};

TEST(FtdiDivisor, IsWhatTheDriverSendsAndTheChipRunsAt) {
  const TDivisorCase cases[] = {
      {110, 0x1EA88, 275.51},  // the integer part overflows
      {300, 0x02710, 300.0},        {9600, 0x04138, 9600.0},      {14400, 0x100D0, 14397.1},
      {56000, 0x14035, 55944.1},    {115200, 0x0001A, 115384.6},  {128000, 0x04017, 127659.6},
      {256000, 0x1800B, 255319.1},  {2000000, 0x00001, 2000000.0}, {3000000, 0x00000, 3000000.0},
  };
  for (const TDivisorCase& c : cases) {
    SCOPED_TRACE(c.Rate);
    EXPECT_EQ(ports::FtdiDivisor(c.Rate), c.Divisor);
    EXPECT_NEAR(ports::FtdiChipRate(c.Divisor), c.ChipRate, 0.1);
  }
}

struct TRateCase {
  const char* Driver;
  unsigned Asked;
  double Runs;
  const char* Note;
};

TEST(LineRate, SaysWhatTheLineRunsAtWhereTheDriverCannotMakeTheRate) {
  const TRateCase cases[] = {
      {"ftdi_sio", 110, 275.51, "110 bit/s runs at about 275 bit/s: FTDI chips cannot go below 183 bit/s"},
      {"ftdi_sio", 150, 829.53, "150 bit/s runs at about 829 bit/s: FTDI chips cannot go below 183 bit/s"},
      {"ftdi_sio", 183, 315789.5, "183 bit/s runs at about 315789 bit/s: FTDI chips cannot go below 183 bit/s"},
      {"ftdi_sio", 184, 184, ""},  // the lowest that fits
      {"ftdi_sio", 300, 300, ""},
      {"ftdi_sio", 9600, 9600, ""},  // 14397 for 14400 is within any receiver's margin: not noted
      {"cdc_acm", 110, 110, ""},
      {"serial", 110, 110, ""},
      {"", 110, 110, ""},  // no driver known: a pseudo-terminal
  };
  for (const TRateCase& c : cases) {
    SCOPED_TRACE(std::string(c.Driver) + " " + std::to_string(c.Asked));
    const ports::TLineRate line = ports::LineRateOn(c.Driver, c.Asked);
    EXPECT_NEAR(line.Runs, c.Runs, 0.1);
    EXPECT_EQ(line.Note, c.Note);
  }
}

// A tree shaped as sysfs lays out a USB adapter, a pseudo-terminal with no
// device, and a node reached through a symbolic link.
TEST(LineRate, FindsTheDriverThroughSysfsAndLinks) {
  namespace fs = std::filesystem;
  testsupport::TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  const fs::path sys = dir.Path / "sys", dev = dir.Path / "dev";
  fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
  fs::create_directories(sys / "devices/usb1/1-1/ttyUSB3/tty/ttyUSB3");
  fs::create_directories(sys / "devices/virtual/tty/pts9");
  fs::create_directories(sys / "class/tty");
  fs::create_directory_symlink("../../../../bus/usb-serial/drivers/ftdi_sio", sys / "devices/usb1/1-1/ttyUSB3/driver");
  fs::create_directory_symlink("../../devices/usb1/1-1/ttyUSB3/tty/ttyUSB3", sys / "class/tty/ttyUSB3");
  fs::create_directory_symlink("../..", sys / "devices/usb1/1-1/ttyUSB3/tty/ttyUSB3/device");
  fs::create_directory_symlink("../../devices/virtual/tty/pts9", sys / "class/tty/pts9");
  fs::create_directories(dev / "serial/by-id");
  std::ofstream(dev / "ttyUSB3").put('\0');
  std::ofstream(dev / "pts9").put('\0');
  fs::create_symlink("../../ttyUSB3", dev / "serial/by-id/usb-FTDI_FT232R-if00-port0");

  EXPECT_EQ(ports::DriverOf((dev / "ttyUSB3").string(), sys.string()), "ftdi_sio");
  EXPECT_EQ(ports::DriverOf((dev / "serial/by-id/usb-FTDI_FT232R-if00-port0").string(), sys.string()), "ftdi_sio");
  EXPECT_EQ(ports::DriverOf((dev / "pts9").string(), sys.string()), "");
  EXPECT_EQ(ports::DriverOf((dev / "none-such").string(), sys.string()), "");
}

}  // namespace
