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

}  // namespace

THolderIndex::THolderIndex(const TRoot& root) : Root(root) {
  const fs::path proc = Root.Proc();
  std::error_code ec;
  for (const fs::directory_entry& p : fs::directory_iterator(proc, ec)) {
    const std::string name = p.path().filename().string();
    if (!IsPid(name)) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;  // this process: not another program
    std::error_code fdError;
    for (const fs::directory_entry& fd : fs::directory_iterator(p.path() / "fd", fdError)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(fd.path(), linkError);
      // Only devices are asked about: sockets, pipes and files are not kept.
      if (!linkError && target.native().starts_with("/dev/")) Open.emplace_back(target.native(), pid);
    }
  }
  std::sort(Open.begin(), Open.end());
  Open.erase(std::unique(Open.begin(), Open.end()), Open.end());

  // "1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF": the pid, then the
  // inode's device as major:minor (hex) and its number.
  std::ifstream in(proc / "locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, kind, mode, access, pid, where;
    if (!(words >> id >> kind)) continue;
    if (kind == "->") words >> kind;  // a waiter: "1: -> FLOCK ..."
    if (!(words >> mode >> access >> pid >> where)) continue;
    TLock lock;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &lock.Major, &lock.Minor, &lock.Inode) != 3 || !IsPid(pid)) continue;
    lock.Pid = std::stoi(pid);
    if (lock.Pid != ::getpid()) Locks.push_back(lock);
  }
}

std::vector<THolder> THolderIndex::Of(const std::string& path) const {
  const bool onMachine = Root.Path == "/";
  // A link (a by-id name, one of the user's own) is held as the device it
  // reaches; a fixture's descriptors name the device as the machine does.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) real = path;
  const std::string shown = onMachine ? real.string() : "/dev/" + real.filename().string();

  std::vector<int> pids;
  for (auto it = std::lower_bound(Open.begin(), Open.end(), std::pair<std::string, int>(shown, 0));
       it != Open.end() && it->first == shown; ++it)
    pids.push_back(it->second);
  struct stat st;
  if (!Locks.empty() && ::stat(real.c_str(), &st) == 0)
    for (const TLock& l : Locks)
      if (l.Inode == st.st_ino && l.Major == ::major(st.st_dev) && l.Minor == ::minor(st.st_dev))
        pids.push_back(l.Pid);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

  std::vector<THolder> holders;
  for (int pid : pids) holders.push_back({pid, CommandOf(Root.Proc(), pid)});
  return holders;
}

std::vector<THolder> HoldersOf(const std::string& path, const TRoot& root) { return THolderIndex(root).Of(path); }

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
