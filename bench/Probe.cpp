/*
 * Takes its figures from clock_gettime and from text files under /proc, read afresh on each call.
 * CPU times, switches and ticks are running totals, so a caller samples twice and subtracts. A
 * clock or file that cannot be read gives zeros instead of an error, which is also what a thread
 * that has already ended looks like.
 */
#include "Probe.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

double ClockS(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TaskDir(pid_t tid) { return "/proc/self/task/" + std::to_string(tid) + "/"; }

// The callers' names begin with a newline and end with the colon, so "voluntary" cannot match
// inside "nonvoluntary". atoll skips the blanks and stops at the unit: "VmHWM:  20480 kB" gives
// 20480.
long long StatusField(const std::string& status, const char* name) {
  std::size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + std::strlen(name));
}

}  // namespace

double NowS() { return ClockS(CLOCK_MONOTONIC); }
double ProcessCpuS() { return ClockS(CLOCK_PROCESS_CPUTIME_ID); }
double ThisThreadCpuS() { return ClockS(CLOCK_THREAD_CPUTIME_ID); }

double ThreadCpuS(pid_t tid) {
  // The kernel's per-thread scheduler clock, as pthread_getcpuclockid makes
  // it, built from the thread id: ~tid << 3 | per-thread | sched.
  clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 4 | 2);
  return ClockS(id);
}

TTaskSample SampleTask(pid_t tid) {
  TTaskSample t;
  t.Tid = tid;
  t.CpuS = ThreadCpuS(tid);
  std::string comm = ReadText(TaskDir(tid) + "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  t.Comm = comm;
  // stat: "tid (comm) state ..."; utime and stime are fields 14 and 15.
  std::string stat = ReadText(TaskDir(tid) + "stat");
  // The last parenthesis, because a thread's name may itself contain spaces and parentheses.
  std::size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // The text now begins at the state, which is field 3, so i matches the numbering above.
    for (int i = 3; in >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) {
        stime = std::strtoull(field.c_str(), nullptr, 10);
        break;
      }
    }
    t.StatCpuS = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::string status = ReadText(TaskDir(tid) + "status");
  t.Switches = StatusField(status, "\nvoluntary_ctxt_switches:") +
               StatusField(status, "\nnonvoluntary_ctxt_switches:");
  return t;
}

std::vector<TTaskSample> SampleTasks(const std::vector<std::string>& names) {
  std::vector<TTaskSample> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    TTaskSample t = SampleTask(static_cast<pid_t>(std::atoi(e->d_name)));
    // The kernel cuts thread names to 15 characters, so a longer entry in names matches nothing.
    if (names.empty() || std::find(names.begin(), names.end(), t.Comm) != names.end())
      out.push_back(t);
  }
  ::closedir(d);
  // readdir promises no order; sorting by id makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const TTaskSample& a, const TTaskSample& b) { return a.Tid < b.Tid; });
  return out;
}

double PeakRssMiB() {
  return static_cast<double>(StatusField(ReadText("/proc/self/status"), "\nVmHWM:")) / 1024.0;
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts pages: 25600 pages of 4096 bytes are 100 MiB.
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

TMachineTicks MachineTicks() {
  std::istringstream in(ReadText("/proc/stat"));
  std::string cpu;
  in >> cpu;  // "cpu": user nice system idle iowait irq softirq steal ...
  TMachineTicks t;
  unsigned long long v;
  // Stops after steal, because the guest times that follow are already counted in user and nice.
  for (int i = 0; i < 8 && in >> v; ++i) {
    t.Total += v;
    if (i == 7) t.Steal = v;
  }
  return t;
}

double Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // For 10 samples, q = 0.5 gives rank 5, the fifth smallest, and q = 0.99 rounds 9.9 up to 10,
  // the largest. The clamp keeps the index inside the samples.
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace bench
