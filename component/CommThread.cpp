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

bool TvCommThread::TraceFailure(int code, const char* prefix) {
  if (code == EBADF) {
    TraceLine("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.");
    return false;
  }
  TraceError(code, prefix);
  return true;
}

}  // namespace pelcomm
