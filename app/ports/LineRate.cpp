#include "LineRate.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "PortList.h"

namespace ports {

namespace {

const char* const FtdiDriver = "ftdi_sio";
const char* const Ch341Driver = "ch341-uart";  // the usb-serial driver's name, as sysfs has it
const char* const Cp210xDriver = "cp210x";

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

unsigned Ch341Divisor(unsigned rate) {
  constexpr unsigned clock = 48000000, lowest = 46, highest = 3000000;
  auto clockDivisor = [](unsigned ps, unsigned fact) { return 1u << (12 - 3 * ps - fact); };
  rate = rate < lowest ? lowest : rate > highest ? highest : rate;
  // The fastest base clock (fact 1) that leaves a divisor below 512.
  unsigned fact = 1;
  int ps = 3;
  while (ps > 0 && rate <= clock / (clockDivisor(static_cast<unsigned>(ps), 1) * 512)) --ps;
  unsigned clk = clockDivisor(static_cast<unsigned>(ps), fact);
  unsigned div = clock / (clk * rate);
  if (div < 9 || div > 255) {
    div /= 2;
    clk *= 2;
    fact = 0;
  }
  // The next divisor where it comes nearer, in sixteenths against rounding.
  if (16 * clock / (clk * div) - 16 * rate >= 16 * rate - 16 * clock / (clk * (div + 1))) ++div;
  // The slower clock where the divisor is even: the same rate.
  if (fact == 1 && div % 2 == 0) {
    div /= 2;
    fact = 0;
  }
  return (0x100 - div) << 8 | fact << 2 | static_cast<unsigned>(ps);
}

double Ch341ChipRate(unsigned divisor) {
  const unsigned ps = divisor & 3, fact = (divisor >> 2) & 1, div = 0x100 - ((divisor >> 8) & 0xFF);
  return 48000000.0 / ((1u << (12 - 3 * ps - fact)) * div);
}

TLineRate LineRateOn(const std::string& driver, unsigned asked, unsigned readBack) {
  if (readBack == 0) readBack = asked;
  TLineRate line{static_cast<double>(readBack), {}};
  if (asked == 0) return line;
  char note[160];
  if (driver == Ch341Driver) {
    // Its tty reads back the rate asked, whatever the chip makes of it;
    // within 1 % a receiver takes it as the rate (9600 runs at 9615.4).
    const double runs = Ch341ChipRate(Ch341Divisor(readBack));
    if (std::fabs(runs - readBack) <= 0.01 * readBack) return line;
    line.Runs = runs;
    std::snprintf(note, sizeof note, "%u bit/s runs at about %.0f bit/s: the nearest rate a CH341 chip makes",
                  readBack, std::floor(runs));
    line.Note = note;
    return line;
  }
  if (driver == Cp210xDriver) {
    // It reads back the rate it sent, so the read-back says what; this
    // says why.
    if (readBack != asked) line.Note = "a CP210x chip makes only the rates of its own table, up to its top rate";
    return line;
  }
  asked = readBack;
  if (driver != FtdiDriver) return line;
  // Below about 183 bit/s the integer part overflows into the code for
  // eighths: 110 gives 0xEA88/0x0001, which the chip runs at 275.5.
  const unsigned long eighths = (48000000UL + asked) / (2UL * asked);
  if ((eighths >> 3) <= FtdiIntegerMask) return line;
  line.Runs = FtdiChipRate(FtdiDivisor(asked));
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

TLineRate LineRateOf(const std::string& device, unsigned asked, unsigned readBack, const std::string& sysfs) {
  return LineRateOn(DriverOf(device, sysfs), asked, readBack);
}

TLineRate LineRateOf(const std::string& device, unsigned asked, const std::string& sysfs) {
  return LineRateOn(DriverOf(device, sysfs), asked);
}

}  // namespace ports
