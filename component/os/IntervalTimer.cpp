/*
 * Keeps one monotonic timerfd armed across waits: Ready creates it, ArmBy only ever moves its
 * expiry earlier, and Fired must run after an expiry before a later deadline can be armed.
 */
#include "IntervalTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include "Descriptor.h"
#include "Error.h"

namespace pelcomm::os {

bool TIntervalTimer::Ready() {
  if (!Tried) {
    // Set before the attempt, so a failed creation is not tried again.
    Tried = true;
    Fd_ = KeepAboveStandard(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  }
  return Fd_ >= 0;
}

TIntervalTimer::~TIntervalTimer() {
  if (Fd_ >= 0) ::close(Fd_);
}

void TIntervalTimer::ArmBy(std::int64_t deadlineUs) {
  // Armed for 5000, a call with 7000 returns here without a system call; 3000 re-arms.
  if (Fd_ < 0 || (ArmedUs != 0 && ArmedUs <= deadlineUs)) return;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(deadlineUs / 1000000);
  when.it_value.tv_nsec = static_cast<long>(deadlineUs % 1000000) * 1000;
  // All zero would disarm it; the clock is never that young.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  if (::timerfd_settime(Fd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) ArmedUs = deadlineUs;
}

void TIntervalTimer::Fired() {
  std::uint64_t expirations;
  // Empties the expiry count, or the descriptor would stay readable and end the next wait at once.
  Retry([&] { return ::read(Fd_, &expirations, sizeof expirations); });
  ArmedUs = 0;
}

}  // namespace pelcomm::os
