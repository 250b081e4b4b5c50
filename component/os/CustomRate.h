#pragma once
// Rates without a B constant, through termios2. Kept apart because the
// kernel's termios headers clash with the C library's <termios.h>.

#include "Error.h"

namespace pelcomm::os {

// Input and output at exactly `rate` (BOTHER).
TStatus SetCustomRate(int fd, unsigned rate);
// The output rate as the driver reports it.
TResult<unsigned> GetCustomRate(int fd);

}  // namespace pelcomm::os
