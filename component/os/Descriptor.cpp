#include "Descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelcomm::os {

int KeepOffZero(int fd) {
  if (fd != 0) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  CloseKeepingErrno(fd);
  return moved;
}

void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace pelcomm::os
