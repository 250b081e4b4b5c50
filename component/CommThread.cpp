#include "CommThread.h"

#include "PelCommTypes.h"

namespace pelcomm {

void TvCommThread::PostHangup() { os::PostMessage(WindowHandle, COMM_MSG_HANGUP, 0, 0); }

}  // namespace pelcomm
