/*
 * Picks one opener from the name alone; a failed remote open is not retried locally.
 */
#include "CommDevice.h"

#include "LocalDevice.h"
#include "remote/RemoteAddress.h"
#include "remote/RemoteDevice.h"

namespace pelcomm::os {

TOpenResult OpenDevice(const std::string& name) {
  if (IsRemoteName(name)) return OpenRemoteDevice(name);
  return TLocalDevice::Open(name);
}

}  // namespace pelcomm::os
