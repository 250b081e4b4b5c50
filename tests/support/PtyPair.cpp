#include "PtyPair.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

TPtyPair::TPtyPair() {
  MasterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (MasterFd < 0 || ::grantpt(MasterFd) != 0 || ::unlockpt(MasterFd) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return;
  }
  char name[128];
  if (::ptsname_r(MasterFd, name, sizeof name) != 0) {
    ADD_FAILURE() << "ptsname: " << std::strerror(errno);
    return;
  }
  Slave = name;
}

TPtyPair::~TPtyPair() {
  CloseMaster();
  for (auto& [name, old] : Restore) {
    if (old.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), old.c_str(), 1);
  }
}

void TPtyPair::BindCom(int n) {
  std::string name = "PELCOMM_COM" + std::to_string(n);
  const char* old = ::getenv(name.c_str());
  Restore.emplace_back(name, old ? old : "");
  ::setenv(name.c_str(), Slave.c_str(), 1);
}

void TPtyPair::Write(const void* data, std::size_t count) {
  auto p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    ssize_t n = ::write(MasterFd, p, count);
    if (n > 0) {
      p += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pf{MasterFd, POLLOUT, 0};
      if (::poll(&pf, 1, 5000) <= 0) {
        ADD_FAILURE() << "pseudo-terminal master does not take more";
        return;
      }
      continue;
    }
    ADD_FAILURE() << "write to master: " << std::strerror(errno);
    return;
  }
}

std::vector<unsigned char> TPtyPair::ReadExactly(std::size_t count, std::chrono::milliseconds deadline) {
  std::vector<unsigned char> got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{MasterFd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    unsigned char buf[4096];
    ssize_t n = ::read(MasterFd, buf, std::min(sizeof buf, count - got.size()));
    if (n > 0)
      got.insert(got.end(), buf, buf + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

std::vector<unsigned char> TPtyPair::ReadAvailable(std::chrono::milliseconds quiet) {
  std::vector<unsigned char> got;
  for (;;) {
    pollfd pf{MasterFd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(quiet.count())) <= 0) break;
    unsigned char buf[4096];
    ssize_t n = ::read(MasterFd, buf, sizeof buf);
    if (n > 0)
      got.insert(got.end(), buf, buf + n);
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  return got;
}

void TPtyPair::CloseMaster() {
  if (MasterFd >= 0) ::close(MasterFd);
  MasterFd = -1;
}

TScopedEnv::TScopedEnv(const char* name, const std::string& value) : Name(name) {
  const char* old = ::getenv(name);
  HadOld = old != nullptr;
  if (old) Old = old;
  ::setenv(name, value.c_str(), 1);
}

TScopedEnv::~TScopedEnv() {
  if (HadOld)
    ::setenv(Name.c_str(), Old.c_str(), 1);
  else
    ::unsetenv(Name.c_str());
}

std::size_t OpenDescriptorCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

}  // namespace testsupport
