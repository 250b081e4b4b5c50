#pragma once
// Names for a reader that survive re-plugging: usb:VVVV:PPPP[:SERIAL]
// picks a USB adapter by its ids (and serial number) from the port list.
#include <string>
#include <vector>

#include "PortList.h"

namespace ports {

bool IsUsbSelector(const std::string& text);

struct TSelection {
  std::vector<TPort> Matches;  // in list order
  std::string Error;           // the selector does not parse
};
// Every listed port the selector matches (case does not matter in the ids).
TSelection SelectUsb(const std::string& selector, const std::vector<TPort>& ports);

// What one device stands for: a usb: selector resolved to its one match,
// anything else as it is. Ambiguous (two matches, no serial number given)
// is a usage error that lists them; none is no such device.
struct TResolved {
  std::string Device;  // empty when it could not be resolved
  std::string Error;
  bool Usage = false;  // the error is the caller's (exit 2), not the device's
};
TResolved ResolveOne(const std::string& selector, const std::vector<TPort>& ports);

}  // namespace ports
