#pragma once
// The read interval's timer, armed once for a run of bytes instead of by
// every wait: a wait with a time limit starts and cancels a kernel timer
// each time it sleeps, which on a virtual machine reprograms the host's
// clock about twice per wake of a line that trickles in. This one stays
// armed across waits and is looked at when it fires.
#include <cstdint>

namespace pelcomm::os {

class TIntervalTimer {
 public:
  TIntervalTimer() = default;
  ~TIntervalTimer();
  TIntervalTimer(const TIntervalTimer&) = delete;
  TIntervalTimer& operator=(const TIntervalTimer&) = delete;

  // Made at the first wait that needs it, not with the port: at an open
  // that has just enough descriptors it takes none the open needs. False
  // where the system gives none; the wait then carries the limit itself.
  bool Ready();
  // Readable once it has fired.
  int Fd() const { return Fd_; }
  // Fires by deadlineUs (MonotonicUs) at the latest: armed for it unless
  // it is armed already for as late or earlier (a deadline only moves on,
  // and an early fire is looked at and armed again).
  void ArmBy(std::int64_t deadlineUs);
  // Its descriptor was found readable: taken, and disarmed.
  void Fired();

 private:
  int Fd_ = -1;
  bool Tried = false;
  std::int64_t ArmedUs = 0;  // 0: disarmed
};

}  // namespace pelcomm::os
