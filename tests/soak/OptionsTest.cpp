// A repeated run's values as people write them: durations and device lists.
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.h"
#include "commands/SoakOptions.h"

namespace {

// Covers the two parsers behind a repeated run's arguments. ParseDuration gives whole milliseconds
// or nothing: "1.5h" is 1.5 * 3600000 = 5400000, while a fraction without a unit, zero, a blank
// before the unit and more than 168 hours are refused. ReadDeviceList gives the names in file
// order, or nothing and a text saying why.
TEST(SoakOptionsTest, DurationsAsPeopleWriteThemABareNumberBeingMilliseconds) {
  const struct {
    const char* Text;
    std::optional<std::int64_t> Ms;
  } cases[] = {
      {"90s", 90000},      {"15m", 900000},       {"2h", 7200000},  {"1.5h", 5400000}, {"500ms", 500},
      {"2500", 2500},      {"0.5s", 500},         {"168h", 604800000},
      {"0", std::nullopt}, {"0s", std::nullopt},  {"-5", std::nullopt}, {"1.5", std::nullopt},
      {"", std::nullopt},  {"10 s", std::nullopt}, {"3d", std::nullopt}, {"169h", std::nullopt},
      {"s", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.Text), c.Ms) << c.Text;
}

TEST(SoakOptionsTest, ADeviceListTakesOneNameALineWithoutCommentsOrBlanks) {
  testsupport::TTempDir dir;
  const std::string path = dir / "readers";
  // A # after a blank starts a comment, but one inside a name belongs to it, as in usb-x#1. The
  // tab and the carriage return around the third name must be trimmed.
  std::ofstream(path) << "# rack 1\n/dev/ttyUSB0\n  usb:0403:6001:A1  # slot 2\n\n\trfc2217://rack:4001\r\n"
                      << "/dev/serial/by-id/usb-x#1\n";
  std::string error;
  const auto devices = ReadDeviceList(path, error);
  ASSERT_TRUE(devices) << error;
  EXPECT_EQ(*devices, (std::vector<std::string>{"/dev/ttyUSB0", "usb:0403:6001:A1", "rfc2217://rack:4001",
                                                "/dev/serial/by-id/usb-x#1"}));
  // A list without names is refused just like a missing file.
  std::ofstream(path, std::ios::trunc) << "# nothing here\n\n";
  EXPECT_FALSE(ReadDeviceList(path, error));
  EXPECT_NE(error.find("names no device"), std::string::npos) << error;
  EXPECT_FALSE(ReadDeviceList(dir / "missing", error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
