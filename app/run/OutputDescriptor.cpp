#include "run/OutputDescriptor.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

TOutputDescriptor WritableWithoutWaiting(int Fd) {
  struct stat st;
  if (::fstat(Fd, &st) != 0) return {Fd, false, false, false, errno};
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return {Fd};
  if (S_ISSOCK(st.st_mode)) return {Fd, false, true};
  // Opening the link in /proc reaches the same pipe or device through a new
  // description, whose flags are ours alone.
  const std::string link = "/proc/self/fd/" + std::to_string(Fd);
  int own;
  do own = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (own < 0 && errno == EINTR);
  if (own >= 0) return {own, true};
  // A pipe or FIFO that nobody reads any more.
  if (errno == ENXIO && S_ISFIFO(st.st_mode)) return {Fd, false, false, false, EPIPE};
  return {Fd, false, false, true};
}

long WriteWhatFits(const TOutputDescriptor& Out, const char* Data, unsigned long Size) {
  if (Out.Error) {
    errno = Out.Error;
    return -1;
  }
  ssize_t n;
  if (Out.Guarded) {
    pollfd p{Out.Fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) {
      errno = EAGAIN;
      return -1;
    }
    // Writable means a pipe has room for PIPE_BUF bytes at least.
    Size = std::min<unsigned long>(Size, PIPE_BUF);
  }
  do {
    n = Out.Socket ? ::send(Out.Fd, Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(Out.Fd, Data, Size);
  } while (n < 0 && errno == EINTR);
  return n;
}
