#pragma once
// The common shape of the two workers: three values copied from the
// component before the thread is resumed, and the hang-up request.
#include <memory>

#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/SerialDevice.h"
#include "os/Thread.h"

namespace pelcomm {

class TvCommThread : public os::TThread {
 public:
  explicit TvCommThread(const char* name) : os::TThread(name) {}
  os::THandle CommHandle = 0;
  // Shared, so a worker that is let go when it will not stop (TThread::
  // Abandon) keeps what it still uses until it ends.
  std::shared_ptr<os::TEvent> CloseEvent;
  os::HWND WindowHandle;
  std::shared_ptr<os::TRetiredHandle> Retired;  // set when the device was given up under it

 protected:
  // COMM_MSG_HANGUP with both parameters 0; whether it got through is not
  // looked at. Not posted once the stop signal is set, and only once.
  void PostHangup();
  // Traces a failed step: the invalid-handle line when the descriptor is no
  // more (EBADF), else prefix and the system's text. True in the second
  // case, where the device itself failed.
  static bool TraceFailure(int code, const char* prefix);

 private:
  bool HangupPosted = false;
};

}  // namespace pelcomm
