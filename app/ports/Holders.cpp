// Who holds a device, found without opening it: the descriptors in
// /proc/*/fd that point at it, and the flock(2) locks in /proc/locks on its
// inode. The component and most serial tools lock; a program that only set
// the exclusive flag (TIOCEXCL) shows up by its descriptor, if this user may
// see it.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "PortList.h"

namespace ports {

namespace fs = std::filesystem;

namespace {

bool IsPid(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), ::isdigit); }

std::string CommandOf(const fs::path& proc, int pid) {
  std::ifstream in(proc / std::to_string(pid) / "comm");
  std::string line;
  std::getline(in, line);
  return line;
}

void Add(std::vector<THolder>& holders, const fs::path& proc, int pid) {
  if (pid == ::getpid()) return;  // this process: not another program
  for (const THolder& h : holders)
    if (h.Pid == pid) return;
  holders.push_back({pid, CommandOf(proc, pid)});
}

// "1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF": the pid, then the
// inode's device as major:minor (hex) and its number.
void FromLocks(std::vector<THolder>& holders, const fs::path& proc, const struct stat& st) {
  std::ifstream in(proc / "locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, kind, mode, access, pid, where;
    if (!(words >> id >> kind)) continue;
    if (kind == "->") words >> kind;  // a waiter: "1: -> FLOCK ..."
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &inode) != 3) continue;
    if (inode != st.st_ino || maj != ::major(st.st_dev) || min != ::minor(st.st_dev)) continue;
    if (IsPid(pid)) Add(holders, proc, std::stoi(pid));
  }
}

}  // namespace

std::vector<THolder> HoldersOf(const std::string& path, const TRoot& root) {
  std::vector<THolder> holders;
  const fs::path proc = root.Proc();
  // A fixture's links name the device as the machine does.
  const std::string shown = root.Path == "/" ? path : "/dev/" + fs::path(path).filename().string();
  std::error_code ec;
  for (const fs::directory_entry& p : fs::directory_iterator(proc, ec)) {
    const std::string pid = p.path().filename().string();
    if (!IsPid(pid)) continue;
    std::error_code fdError;
    for (const fs::directory_entry& fd : fs::directory_iterator(p.path() / "fd", fdError)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(fd.path(), linkError);
      if (!linkError && target == shown) {
        Add(holders, proc, std::stoi(pid));
        break;
      }
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) FromLocks(holders, proc, st);
  std::sort(holders.begin(), holders.end(), [](const THolder& a, const THolder& b) { return a.Pid < b.Pid; });
  return holders;
}

std::string HeldText(const std::vector<THolder>& holders) {
  if (holders.empty()) return {};
  std::string text = "held by ";
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i) text += ", ";
    const THolder& h = holders[i];
    text += (h.Command.empty() ? std::string("a program") : h.Command) + " (pid " + std::to_string(h.Pid) + ")";
  }
  return text;
}

}  // namespace ports
