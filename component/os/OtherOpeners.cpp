/*
 * Walks the numeric entries of /proc and, inside each, the fd directory, looking for a descriptor
 * whose device number equals that of Fd. OthersHaveOpen fixes the device and drives the outer
 * walk; HoldsDevice checks one process, and the first match ends both.
 */
#include "OtherOpeners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace pelcomm::os {

namespace {

bool IsNumber(const char* Name) {
  // An empty name would otherwise fall through the loop and pass as a number.
  if (!*Name) return false;
  for (const char* c = Name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Whether one of Pid's descriptors is the character device Device; Own,
// this process's own descriptor of it, does not count.
bool HoldsDevice(int ProcFd, const char* Pid, dev_t Device, bool Self, int Own) {
  const std::string fds = std::string(Pid) + "/fd";
  const int dirFd = ::openat(ProcFd, fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;  // gone, or not ours to read
  // From here the stream owns dirFd: closedir closes it too.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return false;
  }
  bool holds = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsNumber(entry->d_name)) continue;
    // Skips one number, not the whole process: with Own 5, this process's descriptor 7 on the same
    // device still counts.
    if (Self && std::atoi(entry->d_name) == Own) continue;
    struct stat st;
    // Flags of 0 follow the link to the device itself, so differing path names still match.
    if (::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == Device) {
      holds = true;
      break;
    }
  }
  ::closedir(dir);
  return holds;
}

}  // namespace

bool OthersHaveOpen(int Fd) {
  struct stat own;
  if (::fstat(Fd, &own) != 0 || !S_ISCHR(own.st_mode)) return false;
  const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return false;
  DIR* proc = ::fdopendir(procFd);
  if (!proc) {
    ::close(procFd);
    return false;
  }
  const std::string self = std::to_string(::getpid());
  bool others = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    if (HoldsDevice(procFd, entry->d_name, own.st_rdev, self == entry->d_name, Fd)) {
      others = true;
      break;
    }
  }
  ::closedir(proc);
  return others;
}

}  // namespace pelcomm::os
