#include "PtyPair.h"

#include "FdIo.h"

#include <dirent.h>
#include <fcntl.h>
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

void TPtyPair::Write(const void* data, std::size_t count) { WriteAll(MasterFd, data, count); }

std::vector<unsigned char> TPtyPair::ReadExactly(std::size_t count, std::chrono::milliseconds deadline) {
  return testsupport::ReadExactly(MasterFd, count, deadline);
}

std::vector<unsigned char> TPtyPair::ReadAvailable(std::chrono::milliseconds quiet) {
  return ReadUntilQuiet(MasterFd, quiet);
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

namespace {
// Entries of a /proc directory, "." and ".." left out.
std::size_t CountEntries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
}  // namespace

std::size_t OpenDescriptorCount() {
  std::size_t n = CountEntries("/proc/self/fd");
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) fds.insert(std::atoi(e->d_name));
  ::closedir(dir);
  return fds;
}

std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }

}  // namespace testsupport
