/*
 * Forks a child that opens the device and then blocks on a pipe, so the device stays held by a
 * separate process. One pipe reports to the parent whether the open worked; closing the other
 * tells the child to finish.
 */
#include "HeldByChild.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/SerialDevice.h"

namespace testsupport {

THeldByChild::THeldByChild(const std::string& path) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  Child = ::fork();
  if (Child == 0) {
    ::close(ready[0]);
    ::close(release[1]);  // else the child would hold its own release open
    pelcomm::os::THandle fd = pelcomm::os::OpenCommDevice(path);
    char opened = fd > 0 ? 'y' : 'n';
    (void)!::write(ready[1], &opened, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
    pelcomm::os::CloseCommDevice(fd);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  ReleaseFd = release[1];
  if (Child > 0) {
    pollfd pf{ready[0], POLLIN, 0};
    char opened = 0;
    // A child that ends without reporting gives end of file, so read returns 0 and Opened stays
    // false.
    Opened = ::poll(&pf, 1, 5000) == 1 && ::read(ready[0], &opened, 1) == 1 && opened == 'y';
  }
  ::close(ready[0]);
}

// The close must come before waitpid, since the child ends only after it. Both members are then
// -1, so a second call does nothing.
void THeldByChild::Release() {
  if (ReleaseFd >= 0) ::close(ReleaseFd);
  ReleaseFd = -1;
  if (Child > 0) {
    int status;
    ::waitpid(Child, &status, 0);
  }
  Child = -1;
}

}  // namespace testsupport
