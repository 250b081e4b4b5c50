#pragma once
// Whether a process other than this open holds the same terminal: what
// tells a live exclusive flag from one a pseudo-terminal keeps after its
// holder has gone (its flag lasts until the master side closes).
namespace pelcomm::os {

// Read from /proc/*/fd, never by opening the device. False where /proc
// cannot be read: the flag is then taken as stale, as the kernel lets
// root do.
bool OthersHaveOpen(int Fd);

}  // namespace pelcomm::os
