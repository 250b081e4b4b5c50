#pragma once
// Why an open failed, in words a person can act on: the text ECommsError
// carries beside its fixed message.
#include <string>

#include "os/CommDevice.h"
#include "os/Error.h"

namespace pelcomm {

// For the error of opening `device` (a path or a remote URL), which failed
// in the way failure says.
std::string OpenFailureReason(const os::TError& error, os::TOpenFailure failure, const std::string& device);

}  // namespace pelcomm
