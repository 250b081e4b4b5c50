// libserialport reads the modem lines when it opens a port and gives up
// where there are none, as on a pseudo-terminal. For the benchmark only,
// this answers those requests with "no lines" where the device has none;
// every other request, and every device that has the lines, goes to the
// system as it is. The component never asks for them.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  using TIoctl = int (*)(int, unsigned long, ...);
  static const TIoctl real = reinterpret_cast<TIoctl>(::dlsym(RTLD_NEXT, "ioctl"));
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  int r = real(fd, request, arg);
  if (r < 0 && errno == ENOTTY && arg) {
    if (request == TIOCMGET) {
      *static_cast<int*>(arg) = 0;
      return 0;
    }
    if (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) return 0;
  }
  return r;
}
