#pragma once
// A thread object in the platform's shape: created suspended, resumed,
// given a priority, asked to terminate, and waited for on destruction.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelcomm::os {

enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
 public:
  // Suspended: nothing runs until Resume. The name (at most 15 characters)
  // shows in /proc and in profilers; it is set before Resume returns.
  explicit TThread(const char* name = nullptr) : Name(name) {}
  virtual ~TThread();   // waits for the thread to end
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts Execute on a thread of its own; false (errno set) when the system refuses.
  bool Resume();
  // Maps onto the thread's nice value; false (errno set) when not permitted,
  // which leaves the thread at normal priority.
  bool SetPriority(TThreadPriority priority);
  // True once Execute has returned, waiting at most timeoutMs for it.
  bool WaitFor(int timeoutMs);
  void Terminate() { TerminateRequested = true; }
  bool Terminated() const { return TerminateRequested; }

 protected:
  virtual void Execute() = 0;
  // Derived destructors call this first, so Execute never outlives their members.
  void Join();

 private:
  void Run();

  const char* Name;
  std::thread Worker;
  std::mutex Lock;
  std::condition_variable Changed;
  int Tid = 0;
  bool Started = false;
  bool Finished = false;
  std::atomic<bool> TerminateRequested{false};
};

}  // namespace pelcomm::os
