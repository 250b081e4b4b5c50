#pragma once
// What a line really runs at, from what its driver is known to do with the
// rate asked. The tty reads back the rate it was given even where the
// hardware cannot make it, so a display must not take the setting's word.
#include <string>

namespace ports {

// The fastest rate any face asks a line for, in bits per second: above
// what the fastest adapters make, well inside the kernel's speed_t.
constexpr unsigned MaxRate = 100000000;

struct TLineRate {
  double Runs = 0;   // bit/s on the wire
  std::string Note;  // why it is not the rate asked; empty when it is
};

// The rate asked, on a device driven by `driver` (the kernel driver's
// name), whose tty reads back `readBack` (0: the rate asked). Noted: FTDI
// below 183 bit/s; a CH341 off by more than 1 % (its tty reads back the rate
// asked, whatever the chip makes); on a CP210x that reads back another rate,
// why (it makes only the rates of its table, up to its top rate).
TLineRate LineRateOn(const std::string& driver, unsigned asked, unsigned readBack = 0);

// The kernel driver behind a tty device node (through symbolic links), as
// the port list names it (TtyDriver). Empty when there is none, as for a
// pseudo-terminal.
std::string DriverOf(const std::string& device, const std::string& sysfs = "/sys");

// LineRateOn(DriverOf(device, sysfs), asked, readBack).
TLineRate LineRateOf(const std::string& device, unsigned asked, unsigned readBack, const std::string& sysfs = "/sys");
TLineRate LineRateOf(const std::string& device, unsigned asked, const std::string& sysfs = "/sys");

// The 17-bit divisor ftdi_sio sends for a rate to the chips that take
// eighths (wValue, and bit 16 in wIndex), and the rate a chip makes of it.
unsigned FtdiDivisor(unsigned rate);
double FtdiChipRate(unsigned divisor);

// The prescaler (low byte: register 0x12, without the bit 7 that newer
// chips are sent beside it) and divisor (high byte: register 0x13) ch341
// sends for a rate, and the rate the chip makes of them: a 48 MHz clock
// over 2^(12 - 3 * prescaler - fact) and (256 - divisor).
unsigned Ch341Divisor(unsigned rate);
double Ch341ChipRate(unsigned divisor);

}  // namespace ports
