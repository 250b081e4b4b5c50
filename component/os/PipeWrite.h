#pragma once
// Writes to a descriptor that may be a pipe whose reader has gone (the
// trace, standard error): the write fails with EPIPE and no thread of the
// program dies of SIGPIPE, whether or not the program ignores it.
#include <sys/types.h>
#include <sys/uio.h>

namespace pelcomm::os {

// One writev, retried on EINTR; SIGPIPE is held off around it and, if the
// write raised it, taken back (a thread that holds it off for good keeps
// it held). The result and errno as writev leaves them.
ssize_t WriteWithoutSigpipe(int fd, const iovec* pieces, int count) noexcept;

// For a thread of the component, at its start: its own writes never raise
// SIGPIPE at all, and a pipe's loss is seen as EPIPE.
void BlockSigpipeInThisThread() noexcept;

}  // namespace pelcomm::os
