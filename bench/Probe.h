#pragma once
// What the benchmarks read about themselves: clocks, CPU time of this
// process and of single threads, context switches, resident memory.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

double NowS();  // monotonic seconds

double ProcessCpuS();      // all threads, the ended ones included
double ThisThreadCpuS();
// Any thread of this process by its id, to the nanosecond.
double ThreadCpuS(pid_t tid);

struct TTaskSample {
  pid_t Tid = 0;
  std::string Comm;
  double CpuS = 0;          // thread CPU clock
  double StatCpuS = 0;      // utime + stime from stat (clock ticks)
  long long Switches = 0;   // voluntary + involuntary, from status
};
// Every thread of this process whose name is in names (all if empty).
std::vector<TTaskSample> SampleTasks(const std::vector<std::string>& names = {});
TTaskSample SampleTask(pid_t tid);

double PeakRssMiB();  // VmHWM
double ResidentMiB();  // now

// The machine's CPU time so far from /proc/stat, in clock ticks: all of it,
// and what the hypervisor stole. Between two samples, steal / total says
// how much of the machine was not ours to measure on.
struct TMachineTicks {
  unsigned long long Total = 0, Steal = 0;
};
TMachineTicks MachineTicks();

// Nearest-rank percentile of the samples (0 < q <= 1); 0 when empty.
double Percentile(std::vector<double> samples, double q);

}  // namespace bench
