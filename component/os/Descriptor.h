#pragma once
// Descriptors the component keeps: never 0, which means "no device" to it,
// so a process started with its standard input closed still works.

namespace pelcomm::os {

// fd itself when it is above 0; else a close-on-exec copy above 0, with fd
// closed. -1 (errno set, fd closed) when no copy can be made.
int KeepOffZero(int fd);
// close(2) on a path that has already failed: errno keeps that failure.
void CloseKeepingErrno(int fd);

}  // namespace pelcomm::os
