#pragma once
// A manual-reset event: once set, every wait sees it until it is reset.
#include <atomic>
#include <memory>

#include "Error.h"

namespace pelcomm::os {

class TEvent {
 public:
  // An error when the system has no event to give.
  static TResult<std::unique_ptr<TEvent>> Create(bool signalled = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();  // not to be raced by a Set from another thread
  // A wait of zero time. Read from a flag kept beside the descriptor, so a
  // worker may test it before every read without a system call; Set and
  // Reset are the only ways to change the event.
  bool IsSet() const { return Flag.load(std::memory_order_acquire); }
  int Fd() const { return Fd_; }  // readable while set

 private:
  TEvent(int fd, bool signalled) : Fd_(fd), Flag(signalled) {}
  int Fd_;
  std::atomic<bool> Flag;
};

}  // namespace pelcomm::os
