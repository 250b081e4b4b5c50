// A process of its own around one port, for what only another process can
// show: a session leader surviving the line's hang-up, an open refused to
// another user, and the descriptors a child inherits.
//
//   pelcomm_port_child [--setsid] [--user UID] [--threads-allowed N] open PATH
//       opens PATH through the component; prints "open", then
//       "hangup" when the component asks for one, or "released" once
//       standard input ends; or "error: <message>" and, after ClosePort,
//       "closed". --threads-allowed lets the process start only N more
//       threads (it must not be root, so give --user too when it is)
//   pelcomm_port_child [--setsid] plain-open PATH
//       opens PATH with a bare open(2), as a program that forgets O_NOCTTY
//   pelcomm_port_child exclusive-open PATH
//       opens PATH with a bare open(2) and sets the exclusive flag, as a
//       program that neither locks nor lets another in; prints "open", and
//       "released" once standard input ends and the flag is cleared again
//   pelcomm_port_child fds
//       prints the numbers of the descriptors it was started with
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "PelComm32.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int PrintDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) != own) Say(e->d_name);
  }
  ::closedir(dir);
  return 0;
}

bool DropTo(uid_t uid) {
  gid_t gid = static_cast<gid_t>(uid);
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid;
}

// Threads and processes this user has now: the limit counts them all.
rlim_t TasksOfThisUser() {
  rlim_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/status").c_str(), "r");
    if (!f) continue;
    unsigned uid = ~0u, threads = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::sscanf(line, "Uid: %u", &uid);
      std::sscanf(line, "Threads: %u", &threads);
    }
    std::fclose(f);
    if (uid == ::getuid()) tasks += threads;
  }
  ::closedir(proc);
  return tasks;
}

// Only the soft limit is lowered, so that it can be lifted again before the
// process ends (a leak checker needs a thread of its own then).
bool AllowThreads(rlim_t more) {
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
  rlimit limit{};
  if (::getuid() == 0 || ::getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
  limit.rlim_cur = TasksOfThisUser() + more;
  return ::setrlimit(RLIMIT_NPROC, &limit) == 0;
}

void LiftThreadLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NPROC, &limit);
}

// Blocks until standard input ends; a hang-up signal, if one comes, ends
// the process before that.
int PlainOpen(const char* path) {
  int fd = ::open(path, O_RDWR);
  if (fd < 0) {
    Say(std::string("error: ") + std::strerror(errno));
    return 1;
  }
  Say("open");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  Say("released");
  ::close(fd);
  return 0;
}

int ExclusiveOpen(const char* path) {
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    Say(std::string("error: ") + std::strerror(errno));
    return 1;
  }
  Say("open");
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  // The flag is the tty's: a pseudo-terminal's outlives this descriptor.
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
  Say("released");
  return 0;
}

int OpenThroughComponent(int argc, char** argv, const char* path) {
  QCoreApplication app(argc, argv);
  pelcomm::TPelComm32 comm;
  comm.Device = path;
  comm.BaudRate = pelcomm::TvBaudRate::___9600;
  comm.DataBits = pelcomm::TvDataBits::_8;
  try {
    if (!comm.OpenPort()) {
      Say("error: OpenPort returned False");
      return 1;
    }
  } catch (const pelcomm::ECommsError& e) {
    Say(std::string("error: ") + e.what());
    comm.ClosePort();
    Say("closed");
    LiftThreadLimit();
    return 1;
  }
  Say("open");
  comm.OnRequestHangup = [&](QObject*) {
    Say("hangup");
    comm.ClosePort();
  };
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[64];
    if (::read(0, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      Say("released");
      app.quit();
    }
  });
  app.exec();
  comm.ClosePort();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGHUP, SIG_DFL);  // a hang-up must be able to end this process
  int i = 1, threadsAllowed = -1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--setsid") {
      if (::setsid() < 0) {
        Say("error: setsid failed");
        return 3;
      }
    } else if (option == "--user" && i + 1 < argc) {
      if (!DropTo(static_cast<uid_t>(std::atoi(argv[++i])))) {
        Say("error: cannot change user");
        return 3;
      }
    } else if (option == "--threads-allowed" && i + 1 < argc) {
      threadsAllowed = std::atoi(argv[++i]);
    } else {
      Say("error: unknown option " + option);
      return 2;
    }
  }
  // Last, so that it counts the user this process has become.
  if (threadsAllowed >= 0 && !AllowThreads(static_cast<rlim_t>(threadsAllowed))) {
    Say("error: cannot limit threads");
    return 3;
  }
  std::string mode = i < argc ? argv[i] : "";
  if (mode == "fds") return PrintDescriptors();
  if (i + 1 >= argc) {
    Say("error: usage");
    return 2;
  }
  if (mode == "open") return OpenThroughComponent(argc, argv, argv[i + 1]);
  if (mode == "plain-open") return PlainOpen(argv[i + 1]);
  if (mode == "exclusive-open") return ExclusiveOpen(argv[i + 1]);
  Say("error: unknown mode " + mode);
  return 2;
}
