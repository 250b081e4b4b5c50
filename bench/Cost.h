#pragma once
// What a reader costs while it runs: CPU time of the process, system calls
// and context switches of the reading threads, and the CPU time of the
// kernel's worker threads, where the tty layer moves the master's bytes
// over to the slave.
#include <sys/types.h>

#include <memory>
#include <vector>

namespace bench {

// Counts the system calls one thread makes, from the kernel's syscall
// tracepoint; Valid() is false where that cannot be had (no tracefs, or
// perf events not allowed to this user).
class TSyscallCounter {
 public:
  explicit TSyscallCounter(pid_t tid);
  // Only the calls of one system call, by its name ("recvfrom"); with
  // failedWith, only those that returned that error.
  TSyscallCounter(pid_t tid, const char* name, int failedWith = 0);
  ~TSyscallCounter();
  TSyscallCounter(const TSyscallCounter&) = delete;
  TSyscallCounter& operator=(const TSyscallCounter&) = delete;
  bool Valid() const { return Fd >= 0; }
  long long Count() const;

 private:
  void Open(pid_t tid, long long id);
  int Fd = -1;
};

// CPU seconds of every kworker thread on the machine so far.
double KworkerCpuS();

// One measurement over a set of threads, from Begin to End.
class TCost {
 public:
  void Begin(const std::vector<pid_t>& tids);
  void End();
  double ProcessCpuS = 0;  // the whole process, feeder included
  double KworkerS = 0;
  double Syscalls = -1;    // -1: not measurable here
  double Switches = 0;
  std::vector<double> ThreadSwitches;  // in the order of the threads given

 private:
  std::vector<pid_t> Tids;
  std::vector<long long> Switches0, Syscalls0;
  std::vector<std::unique_ptr<TSyscallCounter>> Counters;
  double Cpu0 = 0, Kworker0 = 0;
};

}  // namespace bench
