#include "CommThread.h"

#include <cerrno>

#include "PelCommTypes.h"
#include "Trace.h"

namespace pelcomm {

// A worker that sees the stop, wherever it sees it, has been stopped: that
// is no failure. One request per worker is enough for one loss.
void TvCommThread::PostHangup() {
  if (HangupPosted || CloseEvent->IsSet()) return;
  HangupPosted = true;
  os::PostMessage(WindowHandle, COMM_MSG_HANGUP, 0, 0);
}

bool TvCommThread::GiveUp(const os::TError& error, const char* prefix) {
  if (prefix) TraceError(error.Code, prefix);
  PostHangup();
  return false;
}

bool TvCommThread::GiveUp(const std::string& line) {
  TraceLine(line);
  PostHangup();
  return false;
}

bool TvCommThread::TracedDeviceGone(const os::TError& error, const char* prefix) {
  if (error.Code == EBADF) {
    TraceLine("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.");
    return false;
  }
  TraceError(error.Code, prefix);
  return true;
}

}  // namespace pelcomm
