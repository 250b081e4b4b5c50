/*
 * Moves descriptors that land on 0 to 2 out of the standard streams' range.
 */
#include "Descriptor.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace pelcomm::os {

int KeepAboveStandard(int fd) {
  if (fd < 0 || fd >= FirstOwnDescriptor) return fd;
  // Takes the lowest free number from 3 up: 1 becomes 5 when 3 and 4 are in use.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, FirstOwnDescriptor);
  CloseKeepingErrno(fd);
  return moved;
}

int OwnEventFd(unsigned initval, int flags) { return KeepAboveStandard(::eventfd(initval, flags)); }

void CloseKeepingErrno(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace pelcomm::os
