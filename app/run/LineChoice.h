#pragma once
// The line a face asks for: which device, the rate, parity, data and stop
// bits. The command line and the window's boxes both end up here, and it is
// put on the component the same way for each.
#include <cstdint>
#include <string>

#include "PelComm32.h"

namespace ports {
struct TLineRate;
}

struct TLineChoice {
  // As the user named it: a path, a /dev/serial/by-id/ name, usb:VVVV:PPPP
  // [:SERIAL], COM1..COM4, a remote URL; empty for COM1.
  std::string Device;
  pelcomm::TvBaudRate BaudRate = pelcomm::TvBaudRate::___9600;
  std::uint32_t BitsPerSecond = 0;  // a rate outside BaudRate's table, else 0
  pelcomm::TvParity Parity = pelcomm::TvParity::None;
  pelcomm::TvDataBits DataBits = pelcomm::TvDataBits::_8;
  pelcomm::TvStopBits StopBits = pelcomm::TvStopBits::_1;

  // Any rate in bits per second: the table's entry where it has one, else
  // BitsPerSecond. 0 leaves the seed's 9600.
  void SetRate(unsigned BitsPerSecond);
  // The rate asked for, in bits per second.
  unsigned Rate() const;

  // "9600 8N1", as people write a line's settings; with Runs, the rate it
  // really runs at where that is not the one asked ("about 9615 8N1").
  std::string Text(const ports::TLineRate* Runs = nullptr) const;

  // The settings onto the component, the device as resolved (empty: COM1's,
  // which the component looks up itself).
  void ApplyTo(pelcomm::TPelComm32& Port, const std::string& ResolvedDevice) const;
};

// "N", "O", "E", "M", "S" for a parity; "1", "1.5", "2" for stop bits.
char ParityLetter(pelcomm::TvParity Parity);
const char* StopBitsText(pelcomm::TvStopBits StopBits);
