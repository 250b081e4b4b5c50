/*
 * Checks a remote name by parsing it; an empty result means no problem, which covers every name
 * that is not remote.
 */
#include "PelComm32.h"
#include "os/remote/RemoteAddress.h"

namespace pelcomm {

std::string DeviceNameProblem(const std::string& Name) {
  if (!os::IsRemoteName(Name)) return {};
  os::TRemoteAddress address;
  std::string problem;
  if (os::ParseRemoteAddress(Name, address, &problem)) return {};
  return problem;
}

}  // namespace pelcomm
