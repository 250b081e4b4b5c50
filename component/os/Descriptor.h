#pragma once
// Descriptors the component keeps sit at 3 or above. 0, 1 and 2 belong to
// the standard streams even while a process runs with them closed: a device
// there would receive whatever the program or a library writes to its
// standard output or error. 0 also means "no device" to the component.

namespace pelcomm::os {

inline constexpr int FirstOwnDescriptor = 3;

// fd itself when it is 3 or above; else a close-on-exec copy from 3 on,
// with fd closed. -1 (errno set, fd closed) when no copy can be made. A
// negative fd, a call that already failed, is handed back with its errno.
int KeepAboveStandard(int fd);
// eventfd(2), kept above the standard descriptors; -1 with errno.
int OwnEventFd(unsigned initval, int flags);
// close(2) on a path that has already failed: errno keeps that failure.
void CloseKeepingErrno(int fd);

}  // namespace pelcomm::os
