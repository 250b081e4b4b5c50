/*
 * Sends the caller's bytes as they are, without any framing.
 */
#include "RawTcpDevice.h"

namespace pelcomm::os {

std::size_t TRawTcpDevice::Frame(const std::uint8_t* data, std::size_t count) {
  Out.assign(data, data + count);
  return count;
}

}  // namespace pelcomm::os
