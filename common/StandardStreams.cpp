#include "StandardStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one: the ones below it are open by now.
    int null;
    do null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    while (null < 0 && errno == EINTR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}
