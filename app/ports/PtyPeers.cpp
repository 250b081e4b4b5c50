// The far side of a pseudo-terminal: /dev/pts/N is the slave, and whoever
// has /dev/ptmx open with "tty-index: N" in its fdinfo holds the master,
// the program on the other end of the line (the virtual reader, for one).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "PortList.h"

namespace ports {

namespace fs = std::filesystem;

namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The index of /dev/pts/N (through symbolic links), or "".
std::string PtsIndex(const std::string& path) {
  std::error_code e;
  fs::path real = fs::canonical(path, e);
  if (e) real = path;
  if (real.parent_path() != "/dev/pts") return {};
  const std::string index = real.filename().string();
  return AllDigits(index) ? index : std::string();
}

std::string TtyIndexOf(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("tty-index:")) {
      const std::size_t at = line.find_first_not_of(" \t", 10);
      return at == std::string::npos ? std::string() : line.substr(at);
    }
  return {};
}

}  // namespace

std::vector<THolder> PtyPeersOf(const std::string& path, const TRoot& root) {
  std::vector<THolder> peers;
  const std::string index = PtsIndex(path);
  if (index.empty()) return peers;
  const fs::path proc = root.Proc();
  std::error_code ec;
  for (const fs::directory_entry& p : fs::directory_iterator(proc, ec)) {
    const std::string pid = p.path().filename().string();
    if (!AllDigits(pid) || std::stoi(pid) == ::getpid()) continue;
    std::error_code fdError;
    for (const fs::directory_entry& fd : fs::directory_iterator(p.path() / "fd", fdError)) {
      std::error_code linkError;
      const fs::path target = fs::read_symlink(fd.path(), linkError);
      if (linkError || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) continue;
      if (TtyIndexOf(p.path() / "fdinfo" / fd.path().filename()) != index) continue;
      std::ifstream comm(p.path() / "comm");
      std::string command;
      std::getline(comm, command);
      peers.push_back({std::stoi(pid), command});
      break;
    }
  }
  std::sort(peers.begin(), peers.end(), [](const THolder& a, const THolder& b) { return a.Pid < b.Pid; });
  return peers;
}

}  // namespace ports
