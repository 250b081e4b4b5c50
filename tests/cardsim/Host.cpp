/*
 * Opens a terminal device as a raw 9600 baud line and passes reads and writes to the shared
 * descriptor helpers. A failed open or setup is recorded as a test failure and does not throw, so
 * the test carries on. Close sets the descriptor to -1, so it can run again from the destructor.
 */
#include "Host.h"

#include "FdIo.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace cardsimtest {

THost::THost(const std::string& path) {
  // O_NOCTTY keeps the device from becoming the test's controlling terminal. O_CLOEXEC keeps
  // programs started meanwhile from holding it open.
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

void THost::Write(const TBytes& bytes) { testsupport::WriteAll(FdValue, bytes.data(), bytes.size()); }

TBytes THost::ReadExactly(std::size_t count, std::chrono::milliseconds deadline) {
  return testsupport::ReadExactly(FdValue, count, deadline);
}

TBytes THost::ReadAvailable(std::chrono::milliseconds quiet) { return testsupport::ReadUntilQuiet(FdValue, quiet); }

void THost::Close() {
  if (FdValue >= 0) ::close(FdValue);
  FdValue = -1;
}

}  // namespace cardsimtest
