#include "CommThread.h"

#include <cerrno>

#include "PelCommTypes.h"
#include "Trace.h"

namespace pelcomm {

// A worker that sees the stop, wherever it sees it, has been stopped: that
// is no failure. One request per worker is enough for one loss.
void TvCommThread::PostHangup() noexcept {
  if (HangupPosted || CloseEvent->IsSet()) return;
  HangupPosted = true;
  // Refused once the stop is set, even after the test above: a hang-up
  // never reaches a later session.
  os::PostSessionMessage(WindowHandle, os::TMessage{COMM_MSG_HANGUP, 0, 0}, 0, *CloseEvent, true);
}

bool TvCommThread::GiveUp(const os::TError& error, const char* prefix) noexcept {
  if (prefix) TraceError(error.Code, prefix);
  PostHangup();
  return false;
}

bool TvCommThread::GiveUp(const char* line) noexcept {
  TraceLine(line);
  PostHangup();
  return false;
}

bool TvCommThread::GiveUp(const char* line, long long number) noexcept {
  TraceLine(line, number);
  PostHangup();
  return false;
}

bool TvCommThread::OutOfMemory() noexcept { return GiveUp(os::TError{ENOMEM, "LocalAlloc"}, "LocalAlloc: "); }

void TvCommThread::Unwound(bool outOfMemory) noexcept {
  // Blocks posted without a wake are delivered now, not left waiting until
  // the close takes them away.
  os::WakeWindow(WindowHandle);
  if (outOfMemory)
    OutOfMemory();
  else
    GiveUp("Worker ended by an unexpected exception");
}

bool TvCommThread::TracedDeviceGone(const os::TError& error, const char* prefix) noexcept {
  if (error.Code == EBADF) {
    TraceLine("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.");
    return false;
  }
  TraceError(error.Code, prefix);
  return true;
}

}  // namespace pelcomm
