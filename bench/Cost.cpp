/*
 * Measures CPU time, system calls and context switches between two points by taking a reading at
 * each and subtracting. TCost::Begin opens a perf counter for each thread and stores the starting
 * values; End reads the same threads again, so Begin must come first. Thread CPU times come from
 * /proc and system calls from a kernel tracepoint, where a counter that could not be opened reads
 * as -1.
 */
#include "Cost.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Probe.h"

namespace bench {

namespace {

long long TracepointId(const std::string& event) {
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    std::ifstream in(std::string(root) + "/events/" + event + "/id");
    long long id = -1;
    if (in >> id) return id;
  }
  return -1;
}

// Nanoseconds a thread has run, from schedstat; clock ticks from stat where
// there is no schedstat.
double TaskCpuS(const std::string& dir) {
  std::ifstream sched(dir + "/schedstat");
  unsigned long long ns = 0;
  if (sched >> ns) return static_cast<double>(ns) * 1e-9;
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // The command name in parentheses may itself hold spaces or a ')', so counting starts behind the
  // last one: +2 skips ") " and lands on field 3.
  const char* p = text.c_str() + close + 2;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; *p && field <= 15; ++field) {
    if (field == 14) utime = std::strtoull(p, nullptr, 10);
    if (field == 15) stime = std::strtoull(p, nullptr, 10);
    p = std::strchr(p, ' ');
    if (!p) break;
    ++p;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

TSyscallCounter::TSyscallCounter(pid_t tid) {
  // Static, so tracefs is searched once per process, even when the answer is -1.
  static const long long id = TracepointId("raw_syscalls/sys_enter");
  Open(tid, id);
}

TSyscallCounter::TSyscallCounter(pid_t tid, const char* name, int failedWith) {
  Open(tid, TracepointId(std::string(failedWith ? "syscalls/sys_exit_" : "syscalls/sys_enter_") + name));
  if (Fd < 0 || !failedWith) return;
  std::string filter = "ret == " + std::to_string(-failedWith);
  // A failing call shows up as its negated errno, so an error number of 11 gives the filter "ret
  // == -11". Without the filter the counter would count successful returns too, so it is closed
  // when the kernel refuses the filter.
  if (::ioctl(Fd, PERF_EVENT_IOC_SET_FILTER, filter.c_str()) != 0) {
    ::close(Fd);
    Fd = -1;
  }
}

void TSyscallCounter::Open(pid_t tid, long long id) {
  if (id < 0 || tid <= 0) return;
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<unsigned long long>(id);
  Fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

TSyscallCounter::~TSyscallCounter() {
  if (Fd >= 0) ::close(Fd);
}

long long TSyscallCounter::Count() const {
  long long n = 0;
  if (Fd < 0 || ::read(Fd, &n, sizeof n) != sizeof n) return -1;
  return n;
}

double KworkerCpuS() {
  double total = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind("kworker", 0) != 0) continue;
    total += TaskCpuS(dir);
  }
  ::closedir(d);
  return total;
}

void TCost::Begin(const std::vector<pid_t>& tids) {
  Tids = tids;
  for (pid_t t : tids) {
    Counters.push_back(std::make_unique<TSyscallCounter>(t));
    Switches0.push_back(SampleTask(t).Switches);
  }
  for (const auto& c : Counters) Syscalls0.push_back(c->Count());
  Kworker0 = KworkerCpuS();
  // The process's own CPU time is read last here and first in End, which keeps the walk through
  // /proc out of the figure.
  Cpu0 = bench::ProcessCpuS();
}

void TCost::End() {
  ProcessCpuS = bench::ProcessCpuS() - Cpu0;
  KworkerS = KworkerCpuS() - Kworker0;
  Switches = 0;
  Syscalls = 0;
  ThreadSwitches.clear();
  for (std::size_t i = 0; i < Tids.size(); ++i) {
    ThreadSwitches.push_back(static_cast<double>(SampleTask(Tids[i]).Switches - Switches0[i]));
    Switches += ThreadSwitches.back();
    long long n = Counters[i]->Count();
    // One unreadable counter makes the sum -1, and the last test keeps it there for the threads
    // that follow.
    if (n < 0 || Syscalls0[i] < 0 || Syscalls < 0)
      Syscalls = -1;
    else
      Syscalls += static_cast<double>(n - Syscalls0[i]);
  }
}

}  // namespace bench
