#include "PipeWrite.h"

#include <signal.h>
#include <time.h>

#include <cerrno>

#include "Error.h"

namespace pelcomm::os {

namespace {
sigset_t PipeSignal() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGPIPE);
  return set;
}
}  // namespace

// The signal a failed write raises is aimed at the writing thread, so it
// stays pending there while blocked and is taken back before the mask is
// restored; one that was pending already belongs to someone else and stays.
ssize_t WriteWithoutSigpipe(int fd, const iovec* pieces, int count) noexcept {
  const sigset_t pipe = PipeSignal();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  // Blocked already (the workers): a signal the write raises only joins
  // any pending one, and harms nobody; the mask stays as it is.
  if (::sigismember(&old, SIGPIPE) == 1) return Retry([&] { return ::writev(fd, pieces, count); });
  sigset_t pending;
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = ::sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = Retry([&] { return ::writev(fd, pieces, count); });
  const int error = errno;
  if (n < 0 && error == EPIPE && !wasPending) {
    const timespec now{0, 0};
    Retry([&] { return ::sigtimedwait(&pipe, nullptr, &now); });
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

void BlockSigpipeInThisThread() noexcept {
  const sigset_t pipe = PipeSignal();
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace pelcomm::os
