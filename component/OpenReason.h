#pragma once
// Why an open failed, in words a person can act on: the text ECommsError
// carries beside its fixed message.
#include <string>

#include "os/Error.h"

namespace pelcomm {

// For the error of opening `device` (a path or a remote URL).
std::string OpenFailureReason(const os::TError& error, const std::string& device);

}  // namespace pelcomm
