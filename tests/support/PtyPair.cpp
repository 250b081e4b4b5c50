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
#include <fstream>
#include <sstream>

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

std::size_t OpenDescriptorCount() { return OpenDescriptors().size(); }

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

// A joined thread can still be listed for a moment: the join returns once
// the thread has let go of its memory, before the kernel removes it. By
// then the kernel has marked it as exiting (PF_EXITING in the flags of its
// stat line), so only threads without that mark count.
std::size_t ThreadCount() {
  constexpr unsigned long Exiting = 0x4;
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // gone meanwhile
    // After the name in parentheses: state ppid pgrp session tty tpgid flags
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string skip;
    unsigned long flags = 0;
    for (int k = 0; k < 6; ++k) fields >> skip;
    if (fields >> flags && !(flags & Exiting)) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace testsupport
