#include "LineRate.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "PortList.h"

namespace ports {

namespace {

const char* const FtdiDriver = "ftdi_sio";

// The chip's 14-bit integer part and 3-bit code for eighths; the driver
// does not check that the integer part fits.
constexpr unsigned FtdiIntegerMask = 0x3FFF;

}  // namespace

unsigned FtdiDivisor(unsigned rate) {
  static const unsigned char code[8] = {0, 3, 2, 4, 1, 5, 6, 7};
  if (rate == 0) return FtdiDivisor(9600);
  const unsigned long eighths = (48000000UL + rate) / (2UL * rate);  // 3 MHz clock, in eighths
  unsigned divisor = static_cast<unsigned>(eighths >> 3) | (static_cast<unsigned>(code[eighths & 7]) << 14);
  if (divisor == 1) return 0;       // 3 Mbit/s
  if (divisor == 0x4001) return 1;  // 2 Mbit/s
  return divisor & 0x1FFFF;
}

double FtdiChipRate(unsigned divisor) {
  static const double eighths[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
  const unsigned integer = divisor & FtdiIntegerMask, code = (divisor >> 14) & 7;
  if (integer == 0 && code == 0) return 3000000.0;
  if (integer == 1 && code == 0) return 2000000.0;
  return 3000000.0 / (integer + eighths[code]);
}

TLineRate LineRateOn(const std::string& driver, unsigned asked) {
  TLineRate line{static_cast<double>(asked), {}};
  if (driver != FtdiDriver || asked == 0) return line;
  // Below about 183 bit/s the integer part overflows into the code for
  // eighths: 110 gives 0xEA88/0x0001, which the chip runs at 275.5.
  const unsigned long eighths = (48000000UL + asked) / (2UL * asked);
  if ((eighths >> 3) <= FtdiIntegerMask) return line;
  line.Runs = FtdiChipRate(FtdiDivisor(asked));
  char note[160];
  std::snprintf(note, sizeof note, "%u bit/s runs at about %.0f bit/s: FTDI chips cannot go below 183 bit/s", asked,
                std::floor(line.Runs));
  line.Note = note;
  return line;
}

std::string DriverOf(const std::string& device, const std::string& sysfs) {
  std::error_code e;
  const std::filesystem::path node = std::filesystem::canonical(device, e);
  if (e) return {};
  return TtyDriver(node.filename().string(), sysfs);
}

TLineRate LineRateOf(const std::string& device, unsigned asked, const std::string& sysfs) {
  return LineRateOn(DriverOf(device, sysfs), asked);
}

}  // namespace ports
