// 50 virtual readers checked by cardprobe in one run (each on its own
// component, at once) against 50 runs one after another: what the fleet
// run saves a production line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Figures.h"
#include "Probe.h"

// Starts one simulator process per reader, collects the device name each prints first, then times
// a single CARDPROBE_PATH process given all the devices against one process per device in turn.
// The simulators stay up through both timings, so both ways check the same devices. Spawn and
// WaitFor handle the simulators and the probes alike, and a failed run ends the benchmark with an
// exception after the simulators are stopped.
extern char** environ;

namespace bench {

namespace {

constexpr int Readers = 50;

// Plain handles with no destructor: whoever holds one must reap Pid and close Out. Out stays -1
// when the child's output went to /dev/null.
struct TChild {
  pid_t Pid = -1;
  int Out = -1;
};

TChild Spawn(const std::vector<std::string>& args, bool readOut) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of children started later. The duplicate made on descriptor
  // 1 does not carry the flag, so this child still has its output.
  if (readOut && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (readOut)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  TChild c;
  const int rc = ::posix_spawn(&c.Pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or a read would never see end of file when the
  // child dies.
  if (readOut) {
    ::close(pipeFds[1]);
    c.Out = pipeFds[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return c;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, so a check for a nonzero status catches that too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The device side a reader prints first, within 10 s.
std::string FirstLine(int fd) {
  std::string line;
  const double end = NowS() + 10;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // Worked out again on each pass, so output arriving in small pieces cannot stretch the 10 s.
    const int left = static_cast<int>((end - NowS()) * 1000);
    if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("cardsim did not start");
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("cardsim ended before it started");
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

void BenchFleet(const TSizes&, TReport& r) {
  std::vector<TChild> readers;
  std::vector<std::string> devices;
  auto stop = [&] {
    for (const TChild& c : readers) {
      ::kill(c.Pid, SIGTERM);
      WaitFor(c.Pid);
      ::close(c.Out);
    }
  };
  try {
    for (int i = 0; i < Readers; ++i) {
      // Stored before its first line is awaited, so stop() also ends a simulator that never
      // reports its device.
      readers.push_back(Spawn({CARDSIM_PATH}, true));
      devices.push_back(FirstLine(readers.back().Out));
    }
    std::vector<std::string> fleet = {CARDPROBE_PATH, "check", "--json", "--expect", "3"};
    for (const std::string& d : devices) fleet.insert(fleet.end(), {"--device", d});
    // Each way once before it is timed: the program's pages are in memory.
    WaitFor(Spawn(fleet, false).Pid);
    double t0 = NowS();
    const int fleetStatus = WaitFor(Spawn(fleet, false).Pid);
    const double together = NowS() - t0;
    if (fleetStatus != 0) throw std::runtime_error("the fleet run failed: exit " + std::to_string(fleetStatus));
    t0 = NowS();
    for (const std::string& d : devices) {
      const int status = WaitFor(Spawn({CARDPROBE_PATH, "check", "--json", "--expect", "3", "--device", d}, false).Pid);
      if (status != 0) throw std::runtime_error("a single run failed: exit " + std::to_string(status));
    }
    const double oneByOne = NowS() - t0;
    r.Set("fleet_50_seconds", together);
    r.Set("fleet_50_sequential_seconds", oneByOne);
    // With 10 s one by one and 0.5 s together this is 20.
    r.Set("fleet_50_speedup", oneByOne / together);
  } catch (...) {
    stop();
    throw;
  }
  stop();
}

}  // namespace bench
