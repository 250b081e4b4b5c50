#pragma once
// The common shape of the two workers: three values copied from the
// component before the thread is resumed, the hang-up request, and the one
// way a worker gives up after a failed step.
#include <memory>

#include "os/Error.h"
#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/CommDevice.h"
#include "os/Thread.h"

namespace pelcomm {

class TvCommThread : public os::TThread {
 public:
  explicit TvCommThread(const char* name) : os::TThread(name) {}
  // Shared, so a worker that is let go when it will not stop (TThread::
  // Abandon) keeps what it still uses until it ends: the device too, which
  // the close then gives up under it (TCommDevice::Retire).
  std::shared_ptr<os::TCommDevice> Device;
  std::shared_ptr<os::TEvent> CloseEvent;
  os::HWND WindowHandle;
  // Releases what waits for the worker, when it is let go: the close frees
  // that memory at once, not whenever the worker ends.
  virtual void ReleaseQueued() noexcept {}

 protected:
  // COMM_MSG_HANGUP with both parameters 0; whether it got through is not
  // looked at. Not posted once the stop signal is set, and only once.
  void PostHangup() noexcept;
  // No exception leaves a worker: one that got out of Execute all the same
  // ends it as a failed step would.
  void Unwound(bool outOfMemory) noexcept override;
  // A worker gives up after a failed step: the step's trace line (prefix
  // and the system's text for the error; none without a prefix, where the
  // step has traced it already), then the hang-up request. False, so a
  // step can end with `return GiveUp(...)`.
  bool GiveUp(const os::TError& error, const char* prefix) noexcept;
  bool GiveUp(const char* line) noexcept;
  bool GiveUp(const char* line, long long number) noexcept;  // the line ends in the number
  // A step that could not have the memory it needed ends as a failed
  // LocalAlloc does; the worker gives up.
  bool OutOfMemory() noexcept;
  // Traces a failed transfer and tells whether the device is gone: false,
  // with the invalid-handle line, when only the descriptor is no more
  // (EBADF); true, with prefix and the system's text, when the device
  // itself failed.
  static bool TracedDeviceGone(const os::TError& error, const char* prefix) noexcept;

 private:
  bool HangupPosted = false;
};

}  // namespace pelcomm
