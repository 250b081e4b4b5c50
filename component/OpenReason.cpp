#include "OpenReason.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>


namespace pelcomm {

namespace {

bool InGroup(gid_t gid) {
  // The effective group is tested by itself because getgroups need not list it.
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// Named, so the advice is a command to paste as it stands.
std::string LoginName() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return std::to_string(::geteuid());
}

// Serial devices are usually the group's to read and write (dialout on
// Debian): membership is what a user can ask for.
std::string NoPermission(const std::string& device) {
  struct stat st;
  if (::stat(device.c_str(), &st) == 0 && (st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) && !InGroup(st.st_gid)) {
    if (const group* g = ::getgrgid(st.st_gid))
      return std::string("no permission: add yourself to the ") + g->gr_name + " group (sudo adduser " +
             LoginName() + " " + g->gr_name + "), then log in again";
  }
  return "no permission to read and write it";
}

std::string SystemText(int code) {
  std::string text = std::strerror(code);
  // Lowercased because the text may follow a colon in a longer sentence.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string OpenFailureReason(const os::TError& error, os::TOpenFailure failure, const std::string& device) {
  if (device.empty()) return "no device named";
  if (failure == os::TOpenFailure::Refused) return std::string("refused: ") + error.Call;
  if (failure == os::TOpenFailure::Connection) return "the remote port could not be opened: " + SystemText(error.Code);
  switch (error.Code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
      return "no such device";
    case EACCES:
    case EPERM:
      return NoPermission(device);
    case EWOULDBLOCK:  // the lock another program holds
    case EBUSY:        // its exclusive flag
      return "busy: another program has it open";
    case ENOTTY:
      return "not a terminal";
    case EIO:
      return "the device does not answer (input/output error)";
    default:
      return SystemText(error.Code);
  }
}

}  // namespace pelcomm
