#include "Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>

#include "PipeWrite.h"

namespace pelcomm::os {

TThread::~TThread() { Join(); }

TStatus TThread::Resume() {
  if (Worker.joinable()) return {};
  try {
    Worker = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return TError{e.code().value(), "pthread_create"};
  } catch (const std::bad_alloc&) {
    return TError{ENOMEM, "pthread_create"};
  }
  // The priority is set from outside by thread id, so wait until it is known.
  std::unique_lock<std::mutex> g(Lock);
  Changed.wait(g, [this] { return Started; });
  return {};
}

void TThread::Run() {
  // A write to a pipe whose reader has gone (the trace, standard error)
  // fails with EPIPE here instead of ending the program.
  BlockSigpipeInThisThread();
  if (Name) ::pthread_setname_np(::pthread_self(), Name);
  {
    std::lock_guard<std::mutex> g(Lock);
    Tid = static_cast<int>(::gettid());
    Started = true;
  }
  Changed.notify_all();
  try {
    Execute();
  } catch (const std::bad_alloc&) {
    Unwound(true);
  } catch (...) {
    Unwound(false);
  }
  std::unique_lock<std::mutex> g(Lock);
  Finished = true;
  Changed.notify_all();
  if (!Abandoned) return;
  // Detached: nothing else holds this object any more.
  g.unlock();
  delete this;
}

bool TThread::Abandon(std::unique_ptr<TThread> thread) {
  if (!thread) return false;
  {
    std::lock_guard<std::mutex> g(thread->Lock);
    if (thread->Worker.joinable() && !thread->Finished) {
      thread->Abandoned = true;
      thread->Worker.detach();
      thread.release();
      return true;
    }
  }
  thread.reset();  // ended or never started: destruction joins at once
  return false;
}

TStatus TThread::SetPriority(TThreadPriority priority) {
  // Linux gives normal threads no priorities, only nice values per thread;
  // raising one needs CAP_SYS_NICE, so this may be refused.
  static constexpr int Nice[] = {19, 10, 5, 0, -1, -2, -5};
  int tid;
  {
    std::lock_guard<std::mutex> g(Lock);
    if (!Started || Finished) return {};
    tid = Tid;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), Nice[static_cast<int>(priority)]) != 0)
    return LastError("setpriority");
  return {};
}

bool TThread::WaitFor(int timeoutMs) {
  std::unique_lock<std::mutex> g(Lock);
  if (!Worker.joinable()) return true;
  return Changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return Finished; });
}

void TThread::Join() {
  if (Worker.joinable()) Worker.join();
}

}  // namespace pelcomm::os
