// A process of its own for what the component must survive from outside
// the line: a descriptor limit, a controlling terminal, standard streams
// that were closed at start. Each mode makes its own pseudo-terminal, talks
// to the component through it, and prints what happened, one line each.
//
//   pelcomm_guard_child limits FREE construct|open TRACE
//       fills every descriptor under a lowered RLIMIT_NOFILE but one for
//       the device and FREE more (FREE -1: none for the device either),
//       then opens the device; with "open" the component itself is made while
//       nothing is free, so its window could not be made then. Prints the
//       open's outcome, then "limited: ..." (data both ways, when it
//       opened), then "after: ..." for an open and exchange once the
//       descriptors are free again, and "leaked: ..." last
//   pelcomm_guard_child ctty SLAVE TRACE
//       makes SLAVE its controlling terminal (a session of its own), then
//       opens each of /dev/tty, SLAVE, /dev/ptmx and /dev/pts/ptmx as
//       the device: "PATH: OUTCOME", "PATH: settings kept|changed", "PATH:
//       exclusive flag set" when that was left; then "other: ..." for
//       another pseudo-terminal opened and used in the same process
//   pelcomm_guard_child closed-std
//       to be started with 0, 1 and 2 closed; reports on descriptor 3:
//       "device N", "low kept|changed ...", the exchange, and "extra: HEX",
//       what the peer received after it, the port's close included; then
//       the same for a socket:// port: "remote N", "remote low kept|...",
//       "remote: <exchange>"
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Await.h"
#include "PelComm32.h"
#include "Trace.h"

namespace {

using namespace std::chrono_literals;

int ReportFd = 1;

void Say(const std::string& line) {
  std::string whole = line + "\n";
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(ReportFd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Kept off the standard numbers: this process's own descriptors must not
// be taken for the component's.
int AboveStandard(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// What arrives on fd within the deadline, up to want bytes.
std::string ReadFrom(int fd, std::size_t want, std::chrono::milliseconds deadline) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A pseudo-terminal this process holds the master of.
struct TPty {
  int Master = -1;
  std::string Slave;
  TPty() {
    Master = AboveStandard(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
    if (const char* name = ::ptsname(Master)) Slave = name;
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
  }
  ~TPty() {
    if (Master >= 0) ::close(Master);
  }
  bool Valid() const { return Master >= 0 && !Slave.empty(); }
};

// A TCP listener on the loopback for a socket:// port, and the one
// connection it takes.
struct TListener {
  int Listen = -1, Peer = -1;
  std::string Url;
  TListener() {
    Listen = AboveStandard(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (Listen < 0 || ::bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(Listen, 1) != 0 ||
        ::getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    Url = "socket://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~TListener() {
    for (int fd : {Listen, Peer})
      if (fd >= 0) ::close(fd);
  }
  bool Accept() {
    Peer = AboveStandard(::accept4(Listen, nullptr, nullptr, SOCK_CLOEXEC));
    return Peer >= 0;
  }
  // The socket's name in /proc/self/fd, to tell it from the component's.
  static std::string Name(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? "socket:[" + std::to_string(st.st_ino) + "]" : "";
  }
};

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char piece[4];
    std::snprintf(piece, sizeof piece, "%s%02X", out.empty() ? "" : " ", c);
    out += piece;
  }
  return out.empty() ? "nothing" : out;
}

// What each descriptor names ("/dev/pts/3", "anon_inode:[eventfd]", ...).
std::map<int, std::string> Descriptors() {
  std::map<int, std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
  }
  ::closedir(dir);
  return fds;
}

// Open descriptors as a count per target: numbers may change, what they
// hold must not.
std::map<std::string, int> Held() {
  std::map<std::string, int> held;
  for (const auto& [fd, target] : Descriptors()) ++held[target];
  return held;
}

std::string Difference(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::string out;
  for (const auto& [target, n] : after) {
    auto it = before.find(target);
    int was = it == before.end() ? 0 : it->second;
    if (n != was) out += (out.empty() ? "" : ", ") + target + " " + std::to_string(was) + "->" + std::to_string(n);
  }
  for (const auto& [target, n] : before)
    if (!after.count(target)) out += (out.empty() ? "" : ", ") + target + " " + std::to_string(n) + "->0";
  return out.empty() ? "none" : out;
}

std::unique_ptr<pelcomm::TPelComm32> MakeComponent() {
  auto comm = std::make_unique<pelcomm::TPelComm32>();
  comm->CommPort = pelcomm::TvCommPort::Com1;
  comm->BaudRate = pelcomm::TvBaudRate::___9600;
  comm->DataBits = pelcomm::TvDataBits::_8;
  comm->ReceDelay = 0;
  return comm;
}

// "open", "error: <message>" or "false".
std::string TryOpen(pelcomm::TPelComm32& comm, const std::string& path) {
  comm.Device = path;
  try {
    return comm.OpenPort() ? "open" : "false";
  } catch (const pelcomm::ECommsError& e) {
    return std::string("error: ") + e.what();
  }
}

// One block each way through an open component.
std::string Exchange(pelcomm::TPelComm32& comm, int peer) {
  std::string received;
  comm.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    received.append(static_cast<const char*>(buffer), length);
  };
  std::string verdict;
  if (!comm.SendData("ping", 4)) {
    verdict = "SendData returned False";
  } else if (std::string line = ReadFrom(peer, 4, 5s); line != "ping") {
    verdict = "the peer got " + Hex(line);
  } else if (::write(peer, "pong", 4) != 4) {
    verdict = "the peer cannot write";
  } else if (!testsupport::Await([&] { return received.size() >= 4; }, 5s) || received != "pong") {
    verdict = "received " + Hex(received);
  } else {
    verdict = "both ways";
  }
  comm.OnReceiveData = nullptr;
  return verdict;
}

// Every number under a lowered soft limit taken, but a few.
class TFiller {
 public:
  TFiller() {
    ::getrlimit(RLIMIT_NOFILE, &Saved);
    int highest = 0;
    for (const auto& [fd, target] : Descriptors()) highest = std::max(highest, fd);
    rlimit lowered = Saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + 16;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    Taken.push_back(null);
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) Taken.push_back(fd);
  }
  ~TFiller() { Release(); }
  void Free(int count) {
    for (; count > 0 && !Taken.empty(); --count) {
      ::close(Taken.back());
      Taken.pop_back();
    }
  }
  void Release() {
    Free(static_cast<int>(Taken.size()));
    ::setrlimit(RLIMIT_NOFILE, &Saved);
  }

 private:
  rlimit Saved{};
  std::vector<int> Taken;
};

int Limits(int argc, char** argv, int free, bool windowAtOpen, const char* trace) {
  QCoreApplication app(argc, argv);
  TPty pty;
  if (!pty.Valid()) {
    Say("error: no pseudo-terminal");
    return 3;
  }
  // A session before the limit, as a program that has run a while: the
  // trace has its descriptor, and a sanitizer's checks of each type have
  // been made (making one needs a descriptor of its own).
  {
    auto warm = MakeComponent();
    pelcomm::SetTraceFile(trace);
    if (TryOpen(*warm, "/nonexistent/pelcomm-guard-child") != "error: Error opening com port" ||
        TryOpen(*warm, pty.Slave) != "open" || Exchange(*warm, pty.Master) != "both ways") {
      Say("error: the port does not work even without a limit");
      return 3;
    }
  }
  const auto before = Held();
  {
    // Construction clears the trace's name and lets its file go; set
    // again, the file is opened at its next line, and that is the one
    // here, before the numbers below are freed: it takes the number the
    // file had (or, when the window is made under the limit, the one the
    // window's failure gave back), never one of those the open is given.
    std::unique_ptr<pelcomm::TPelComm32> comm;
    auto construct = [&] {
      comm = MakeComponent();
      pelcomm::SetTraceFile(trace);
      pelcomm::TraceLine("descriptor limit reached");
    };
    if (!windowAtOpen) construct();
    TFiller filler;
    if (windowAtOpen) construct();
    filler.Free(free + 1);

    Say(TryOpen(*comm, pty.Slave));
    if (comm->IsOpen()) Say("limited: " + Exchange(*comm, pty.Master));
    comm->ClosePort();
    filler.Release();

    std::string again = TryOpen(*comm, pty.Slave);
    Say("after: " + again);
    if (comm->IsOpen()) Say("after: " + Exchange(*comm, pty.Master));
    comm->ClosePort();
  }
  Say("leaked: " + Difference(before, Held()));
  return 0;
}

int ControllingTerminal(int argc, char** argv, const char* slave, const char* trace) {
  if (::setsid() < 0) {
    Say("error: setsid failed");
    return 3;
  }
  int own = ::open(slave, O_RDWR | O_CLOEXEC);
  if (own < 0 || ::ioctl(own, TIOCSCTTY, 0) != 0 || ::tcgetsid(own) != ::getsid(0)) {
    Say("error: cannot make " + std::string(slave) + " the controlling terminal");
    return 3;
  }
  QCoreApplication app(argc, argv);
  termios kept{};
  ::tcgetattr(own, &kept);
  for (const std::string& path : {std::string("/dev/tty"), std::string(slave), std::string("/dev/ptmx"),
                                 std::string("/dev/pts/ptmx")}) {
    auto comm = MakeComponent();
    pelcomm::SetTraceFile(trace);
    Say(path + ": " + TryOpen(*comm, path));
    comm->ClosePort();
    termios now{};
    ::tcgetattr(own, &now);
    Say(path + (std::memcmp(&now, &kept, sizeof now) == 0 ? ": settings kept" : ": settings changed"));
    int exclusive = 0;
    if (::ioctl(own, TIOCGEXCL, &exclusive) == 0 && exclusive) Say(path + ": exclusive flag set");
  }
  TPty other;
  auto comm = MakeComponent();
  std::string opened = TryOpen(*comm, other.Slave);
  Say("other: " + (opened == "open" ? Exchange(*comm, other.Master) : opened));
  comm->ClosePort();
  return 0;
}

int ClosedStandardStreams(int argc, char** argv) {
  ReportFd = 3;
  QCoreApplication app(argc, argv);
  auto low = [] {
    std::string out;
    for (const auto& [fd, target] : Descriptors())
      if (fd < 3) out += " " + std::to_string(fd) + "=" + target;
    return out.empty() ? std::string(" none") : out;
  };
  TPty pty;
  const std::string lowBefore = low();
  auto comm = MakeComponent();
  std::string opened = TryOpen(*comm, pty.Slave);
  if (opened != "open") {
    Say(opened);
    return 1;
  }
  for (const auto& [fd, target] : Descriptors())
    if (target == pty.Slave) Say("device " + std::to_string(fd));
  const std::string lowAfter = low();
  Say(lowAfter == lowBefore ? "low kept" + lowBefore : "low changed from" + lowBefore + " to" + lowAfter);
  Say(Exchange(*comm, pty.Master));
  // Closing writes "Time to Exit" to standard error: whatever holds 2 now.
  comm->ClosePort();
  comm.reset();
  Say("extra: " + Hex(ReadFrom(pty.Master, 64, 300ms)));

  // A port on another machine: its socket, too, lands above them.
  TListener server;
  comm = MakeComponent();
  opened = TryOpen(*comm, server.Url);
  if (opened != "open" || !server.Accept()) {
    Say("remote: " + opened);
    return 1;
  }
  const std::string ours[] = {TListener::Name(server.Listen), TListener::Name(server.Peer)};
  for (const auto& [fd, target] : Descriptors())
    if (target.starts_with("socket:") && target != ours[0] && target != ours[1]) Say("remote " + std::to_string(fd));
  const std::string lowRemote = low();
  Say(lowRemote == lowBefore ? "remote low kept" : "remote low changed to" + lowRemote);
  Say("remote: " + Exchange(*comm, server.Peer));
  comm->ClosePort();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "limits" && argc == 5)
    return Limits(argc, argv, std::atoi(argv[2]), std::strcmp(argv[3], "open") == 0, argv[4]);
  if (mode == "ctty" && argc == 4) return ControllingTerminal(argc, argv, argv[2], argv[3]);
  if (mode == "closed-std") return ClosedStandardStreams(argc, argv);
  Say("error: usage");
  return 2;
}
