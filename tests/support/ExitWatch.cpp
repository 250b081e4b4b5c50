#include "ExitWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace testsupport {

namespace {
std::atomic<bool> Forced{false};
}

void TExitWatch::ForceFallback(bool on) { Forced = on; }

TExitWatch::TExitWatch(pid_t pid) {
  if (!Forced) Fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (Fd >= 0) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  Fd = ends[0];
  Written = ends[1];
  // WNOWAIT: the child stays a zombie for its owner's waitpid. A child
  // reaped before this runs gives ECHILD, which ends the thread as well.
  Waiter = std::thread([pid, out = Written] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const char ended = 1;
    while (::write(out, &ended, 1) < 0 && errno == EINTR) {
    }
  });
}

TExitWatch::~TExitWatch() {
  if (Waiter.joinable()) Waiter.join();
  for (int fd : {Fd, Written})
    if (fd >= 0) ::close(fd);
}

bool TExitWatch::Await(std::chrono::milliseconds deadline) const {
  if (Fd < 0) return false;
  pollfd pf{Fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&pf, 1, static_cast<int>(deadline.count()))) < 0 && errno == EINTR) {
  }
  return n > 0;
}

}  // namespace testsupport
