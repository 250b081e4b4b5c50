#pragma once
// A pipe for a test: both ends close-on-exec, closed at the end of scope.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

// A pipe whose ends the test closes when it is done with them.
struct TPipe {
  TPipe() {
    if (::pipe2(Fd, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  }
  ~TPipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (Fd[0] >= 0) ::close(Fd[0]);
    Fd[0] = -1;
  }
  void CloseWrite() {
    if (Fd[1] >= 0) ::close(Fd[1]);
    Fd[1] = -1;
  }
  int Read() const { return Fd[0]; }
  int Write() const { return Fd[1]; }
  int Fd[2] = {-1, -1};
};

}  // namespace testsupport
