#pragma once
// What may wait in all of a thread's queues together: one bound over the
// bytes of every queue that names it, on top of each queue's own. A
// poster past it holds back as at its own queue's bound, until the owner
// has taken all of them below half of it.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Event.h"

namespace pelcomm::os {

class TSharedBound {
 public:
  explicit TSharedBound(std::size_t bytes) : Bound(bytes) {}
  TSharedBound(const TSharedBound&) = delete;
  TSharedBound& operator=(const TSharedBound&) = delete;

  void Added(std::size_t bytes);
  // Past half the bound on the way down, every poster waiting is woken.
  void Taken(std::size_t bytes);
  // Without a lock, for a poster asking whether to hold back at all.
  bool Over() const { return OverFlag.load(std::memory_order_relaxed); }
  // True, with room to be set once the queues are below half the bound,
  // when they are at the bound; false when they are not (any more).
  bool WaitIfOver(TEvent& room);
  // A queue that closes takes its poster's wait out.
  void Forget(TEvent& room);
  std::size_t Bytes();

 private:
  const std::size_t Bound;
  std::mutex Lock;
  std::size_t Total = 0;
  std::atomic<bool> OverFlag{false};
  std::vector<TEvent*> Waiting;
};

}  // namespace pelcomm::os
