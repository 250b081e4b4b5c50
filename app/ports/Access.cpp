// Whether a user may read and write a device, told from its mode the way
// the kernel checks it (owner, then group, then others; root always), so
// the answer needs no open and can say what to do about a refusal.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PortList.h"

namespace ports {

namespace {

// The advice is a command to paste: it names the user, not a variable a
// shell other than the user's own (sudo's, a launcher's) may not have.
std::string LoginName(const TUser& user) {
  if (!user.Name.empty()) return user.Name;
  if (const passwd* pw = ::getpwuid(user.Uid)) return pw->pw_name;
  return std::to_string(user.Uid);
}

}  // namespace

TUser TUser::Current() {
  TUser user;
  user.Uid = ::geteuid();
  user.Gid = ::getegid();
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i) user.Groups.push_back(groups[static_cast<std::size_t>(i)]);
  }
  return user;
}

TAccess AccessOf(const std::string& path, const TUser& user) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {false, std::string("cannot be looked at: ") + std::strerror(errno)};
  if (user.Uid == 0) return {};
  const bool inGroup = user.Gid == st.st_gid ||
                       std::find(user.Groups.begin(), user.Groups.end(), st.st_gid) != user.Groups.end();
  mode_t bits;
  if (user.Uid == st.st_uid)
    bits = (st.st_mode >> 6) & 7;
  else if (inGroup)
    bits = (st.st_mode >> 3) & 7;
  else
    bits = st.st_mode & 7;
  if ((bits & 6) == 6) return {};
  // The group may: joining it is the usual way in (dialout on Debian).
  if (!inGroup && user.Uid != st.st_uid && ((st.st_mode >> 3) & 6) == 6) {
    const group* g = ::getgrgid(st.st_gid);
    const std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    return {false, "add yourself to the " + name + " group (sudo adduser " + LoginName(user) + " " + name +
                       "), then log in again"};
  }
  return {false, "only its owner may open it; ask your administrator for access"};
}

}  // namespace ports
