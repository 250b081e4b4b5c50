#include "WriteThread.h"

#include <cerrno>
#include <string>

#include "Block.h"
#include "PelCommTypes.h"
#include "Trace.h"
#include "os/Wait.h"

namespace pelcomm {

namespace {
void ReleaseWriteRequest(const os::TMessage& m) {
  if (m.Msg == COMM_MSG_WRITE) LocalFree(reinterpret_cast<void*>(m.LParam));
}
}  // namespace

TvWriteThread::TvWriteThread() : TvCommThread("pelcomm-tx"), MessageQueue(ReleaseWriteRequest) {}

bool TvWriteThread::PostThreadMessage(unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam) {
  return MessageQueue.Post(os::TMessage{msg, wParam, lParam});
}

// The write request needs no event of its own on Linux, so the step that
// creates one cannot fail here.
void TvWriteThread::Execute() {
  Output.emplace(CommHandle);
  for (;;) {
    os::TMessage m;
    if (!MessageQueue.Peek(m)) {
      os::TWaitItem items[2] = {{CloseEvent->Fd(), os::WaitReadable, 0},
                                {MessageQueue.InputFd(), os::WaitReadable, 0}};
      int result = os::WaitForObjects(items, 2, os::INFINITE);
      if (result == os::WAIT_FAILED) {
        TraceError(errno, "Write WAIT_FAILED: ");
        PostHangup();
        break;
      }
      if (result == 0) break;
      if (result == 1) continue;
      TraceLine("Unexpected Wait return value " + std::to_string(result));
      PostHangup();
      break;
    }
    if (CloseEvent->IsSet()) {
      ReleaseWriteRequest(m);
      break;
    }
    // Only the component posts here and never for a window, so there is
    // nothing to translate and dispatch.
    if (m.Msg == COMM_MSG_WRITE) {
      TraceLine("Writing to comm port");
      auto* block = reinterpret_cast<std::uint8_t*>(m.LParam);
      bool written = WriteBlock(block, m.WParam);
      LocalFree(block);
      if (!written) break;
      continue;
    }
    TraceLine("Unexpected message posted to Write thread: " + std::to_string(m.Msg));
  }

  TraceLine("Write thread shutting down");
  os::PurgeComm(CommHandle, os::PURGE_TXABORT | os::PURGE_TXCLEAR);
  // Later posts fail from here on; requests still queued are released.
  MessageQueue.Close();
  Output.reset();
}

// A device error ends the worker with a hang-up request; a descriptor that
// is no more ends it quietly.
bool TvWriteThread::WriteFailed(int code, const char* prefix) {
  if (TraceFailure(code, prefix)) {
    TraceLine("Closing TAPI");
    PostHangup();
  }
  return false;
}

bool TvWriteThread::WriteBlock(const std::uint8_t* data, std::size_t count) {
  std::size_t offset = 0, remaining = count;
  do {
    std::size_t written = 0;
    switch (Output->StartWrite(data + offset, remaining, written)) {
      case os::TIoStart::Completed:
        break;
      case os::TIoStart::Failed:
        return WriteFailed(errno, "Error to writing to CommFile");
      case os::TIoStart::Pending: {
        int result = Output->Wait(*CloseEvent);
        if (result == os::WAIT_FAILED) {
          TraceError(errno, "Write WAIT_FAILED: ");
          PostHangup();
          return false;
        }
        if (result == 0) return false;  // stopped: abandoned, ClosePort purges it
        if (result != 1) {
          TraceLine("Unexpected Wait return value " + std::to_string(result));
          PostHangup();
          return false;
        }
        if (!Output->WriteResult(written))
          return WriteFailed(errno, "Error writing to CommFile while waiting");
        break;
      }
    }
    remaining -= written;
    offset += written;
  } while (remaining > 0);
  return true;
}

}  // namespace pelcomm
