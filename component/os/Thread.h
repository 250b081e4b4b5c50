#pragma once
// A thread object in the platform's shape: created suspended, resumed,
// given a priority, and waited for on destruction, or let go when it will
// not end.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Error.h"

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

  // Starts Execute on a thread of its own; an error when the system refuses.
  TStatus Resume();
  // Maps onto the thread's nice value; an error when not permitted, which
  // leaves the thread at normal priority.
  TStatus SetPriority(TThreadPriority priority);
  // True once Execute has returned, waiting at most timeoutMs for it.
  bool WaitFor(int timeoutMs);
  // For a thread that did not end when told to. No thread can be killed
  // safely, so it is detached instead, and its object is deleted on that
  // thread once Execute returns. One that has ended after all is deleted
  // here, and the result is false.
  static bool Abandon(std::unique_ptr<TThread> thread);

 protected:
  virtual void Execute() = 0;
  // Called on the thread when an exception got out of Execute, which then
  // ends as if it had returned; outOfMemory tells a failed allocation.
  virtual void Unwound(bool /*outOfMemory*/) noexcept {}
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
  bool Abandoned = false;
};

}  // namespace pelcomm::os
