#pragma once
// Rates without a B constant, through termios2. Kept apart because the
// kernel's termios headers clash with the C library's <termios.h>.

namespace pelcomm::os {

// Input and output at exactly `rate` (BOTHER); false with errno on failure.
bool SetCustomRate(int fd, unsigned rate);
// The output rate as the driver reports it.
bool GetCustomRate(int fd, unsigned& rate);

}  // namespace pelcomm::os
