// What a line really runs at: the divisors ftdi_sio sends (as an FT232R
// reads them back in the real-driver tier), the rates an FTDI chip makes of
// them, and the driver found through sysfs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TempDir.h"
#include "ports/LineErrors.h"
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

// The registers as ch341 writes them (prescaler 0x12 low, divisor 0x13
// high), as the CH340 gadget of the real-driver tier reads them.
TEST(Ch341Divisor, IsWhatTheDriverSendsAndTheChipRunsAt) {
  const TDivisorCase cases[] = {
      {300, 0xD900, 300.5},        {9600, 0xB202, 9615.4},       {115200, 0xCC03, 115384.6},
      {1234567, 0xFB03, 1200000.0}, {921600, 0xF307, 923076.9},  {250000, 0xE803, 250000.0},
      {2000000, 0xFD03, 2000000.0}, {3000000, 0xFE03, 3000000.0}, {20, 0x0100, 46.0},  // below its lowest
      {4000000, 0xFE03, 3000000.0},  // above its highest
  };
  for (const TDivisorCase& c : cases) {
    SCOPED_TRACE(c.Rate);
    EXPECT_EQ(ports::Ch341Divisor(c.Rate), c.Divisor) << std::hex << ports::Ch341Divisor(c.Rate);
    EXPECT_NEAR(ports::Ch341ChipRate(c.Divisor), c.ChipRate, 0.1);
  }
}

struct TRateCase {
  const char* Driver;
  unsigned Asked;
  double Runs;
  const char* Note;
  unsigned ReadBack = 0;  // the tty's; 0: the rate asked
};

TEST(LineRate, SaysWhatTheLineRunsAtWhereTheDriverCannotMakeTheRate) {
  const TRateCase cases[] = {
      {"ftdi_sio", 110, 275.51, "110 bit/s runs at about 275 bit/s: FTDI chips cannot go below 183 bit/s"},
      {"ftdi_sio", 150, 829.53, "150 bit/s runs at about 829 bit/s: FTDI chips cannot go below 183 bit/s"},
      {"ftdi_sio", 183, 315789.5, "183 bit/s runs at about 315789 bit/s: FTDI chips cannot go below 183 bit/s"},
      {"ftdi_sio", 184, 184, ""},  // the lowest that fits
      {"ftdi_sio", 300, 300, ""},
      {"ftdi_sio", 9600, 9600, ""},  // 14397 for 14400 is within any receiver's margin: not noted
      // The tty reads back the rate asked; the chip runs the driver's divisor.
      {"ch341-uart", 1234567, 1200000, "1234567 bit/s runs at about 1200000 bit/s: the nearest rate a CH341 chip makes"},
      {"ch341-uart", 9600, 9600, ""},   // 9615.4: within 1 %
      {"ch341-uart", 921600, 921600, ""},
      {"ch341-uart", 4000000, 3000000, "4000000 bit/s runs at about 3000000 bit/s: the nearest rate a CH341 chip makes"},
      // It reads back what it makes.
      {"cp210x", 1234567, 1000000, "a CP210x chip makes only the rates of its own table, up to its top rate", 1000000},
      {"cp210x", 31250, 38400, "a CP210x chip makes only the rates of its own table, up to its top rate", 38400},
      {"cp210x", 115200, 115200, ""},
      {"cdc_acm", 110, 110, ""},
      {"serial", 110, 110, ""},
      {"", 110, 110, ""},  // no driver known: a pseudo-terminal
  };
  for (const TRateCase& c : cases) {
    SCOPED_TRACE(std::string(c.Driver) + " " + std::to_string(c.Asked));
    const ports::TLineRate line = ports::LineRateOn(c.Driver, c.Asked, c.ReadBack);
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

// What of the line errors a driver keeps to itself.
TEST(LineErrorsNote, SaysWhereADriverHidesLineErrors) {
  EXPECT_EQ(ports::LineErrorsNote("ch341-uart"),
            "the ch341 driver reports no line errors: a parity or framing error, an overrun or a break arrives as plain "
            "data");
  EXPECT_EQ(ports::LineErrorsNote("pl2303"),
            "the pl2303 driver cannot tell a parity error from a framing error and reports no overruns");
  for (const char* driver : {"ftdi_sio", "cp210x", "serial8250", "cdc_acm", ""})
    EXPECT_EQ(ports::LineErrorsNote(driver), "") << driver;
}

}  // namespace
