#pragma once
// Waiting with a deadline for a child process to end, without polling on a
// timer: on its pidfd, or where the kernel has no pidfd_open (some
// container kernels, valgrind's), on a pipe that a thread of the watch's
// own writes to once waitid has seen the child end. Either way the child
// is left for its owner to reap.
#include <sys/types.h>

#include <chrono>
#include <thread>

namespace testsupport {

class TExitWatch {
 public:
  explicit TExitWatch(pid_t pid);
  // The child must have been reaped by now, or be ending (killed): the
  // fallback's thread is joined here.
  ~TExitWatch();
  TExitWatch(const TExitWatch&) = delete;
  TExitWatch& operator=(const TExitWatch&) = delete;

  // True once the child has ended; false at the deadline.
  bool Await(std::chrono::milliseconds deadline) const;
  bool OnPidfd() const { return !Waiter.joinable(); }

  // Makes later watches take the fallback, as where pidfd_open is missing.
  static void ForceFallback(bool on);

 private:
  int Fd = -1;             // readable once the child has ended
  int Written = -1;        // the fallback pipe's other end
  std::thread Waiter;
};

}  // namespace testsupport
