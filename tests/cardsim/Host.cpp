#include "Host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace cardsimtest {

THost::THost(const std::string& path) {
  FdValue = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FdValue < 0) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  termios tio;
  if (::tcgetattr(FdValue, &tio) != 0) {
    ADD_FAILURE() << "tcgetattr " << path << ": " << std::strerror(errno);
    return;
  }
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B9600);
  tio.c_cflag |= CLOCAL | CREAD;
  if (::tcsetattr(FdValue, TCSANOW, &tio) != 0) ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
}

void THost::Write(const TBytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(FdValue, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pf{FdValue, POLLOUT, 0};
      if (::poll(&pf, 1, 5000) > 0) continue;
    }
    ADD_FAILURE() << "write to the device side: " << std::strerror(errno);
    return;
  }
}

TBytes THost::ReadExactly(std::size_t count, std::chrono::milliseconds deadline) {
  TBytes got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.size() < count) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{FdValue, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buf[256];
    ssize_t n = ::read(FdValue, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0)
      got.insert(got.end(), buf, buf + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

TBytes THost::ReadAvailable(std::chrono::milliseconds quiet) {
  TBytes got;
  for (;;) {
    pollfd pf{FdValue, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buf[256];
    ssize_t n = ::read(FdValue, buf, sizeof buf);
    if (n > 0)
      got.insert(got.end(), buf, buf + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

void THost::Close() {
  if (FdValue >= 0) ::close(FdValue);
  FdValue = -1;
}

}  // namespace cardsimtest
