#pragma once
// How long a device name may be, wherever one enters (--device, the
// window's box, its kept settings): the longest path Linux opens
// (PATH_MAX less its terminating 0). URLs and usb: selectors are far
// shorter. A longer name can name nothing, and shown whole it would cost
// the window hundreds of megabytes of text layout.
#include <cstddef>
#include <string>

namespace ports {

constexpr std::size_t MaxDeviceName = 4095;  // bytes

inline bool DeviceNameFits(const std::string& name) { return name.size() <= MaxDeviceName; }

// "a device name of 102400 bytes is longer than 4095, the longest path Linux opens"
inline std::string DeviceNameTooLong(std::size_t bytes) {
  return "a device name of " + std::to_string(bytes) + " bytes is longer than " + std::to_string(MaxDeviceName) +
         ", the longest path Linux opens";
}

}  // namespace ports
