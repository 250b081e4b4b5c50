#include "CommThread.h"

#include <cerrno>

#include "PelCommTypes.h"
#include "Trace.h"

namespace pelcomm {

void TvCommThread::PostHangup() { os::PostMessage(WindowHandle, COMM_MSG_HANGUP, 0, 0); }

bool TvCommThread::TraceFailure(int code, const char* prefix) {
  if (code == EBADF) {
    TraceLine("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.");
    return false;
  }
  TraceError(code, prefix);
  return true;
}

}  // namespace pelcomm
