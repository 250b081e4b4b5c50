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

TvWriteThread::TvWriteThread()
    : TvCommThread("pelcomm-tx"),
      MessageQueue(ReleaseWriteRequest, os::TQueueBound{WriteQueueMessages, WriteQueueBytes, os::TQueueBound::Refuse}) {
  // errno still tells why the queue's descriptor was refused.
  if (!MessageQueue.Valid()) QueueError = os::TError{errno ? errno : EAGAIN, "eventfd"};
}

// A write request counts its bytes against the queue's budget.
bool TvWriteThread::PostThreadMessage(unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam) {
  const std::size_t bytes = msg == COMM_MSG_WRITE ? wParam : 0;
  return static_cast<bool>(MessageQueue.Post(os::TMessage{msg, wParam, lParam}, os::TThreadQueue::TPost{bytes}));
}

// The write request needs no event of its own on Linux, so the step that
// creates one cannot fail here.
void TvWriteThread::Execute() {
  Output.emplace(*Device);
  for (bool running = true; running;) {
    os::TMessage m;
    if (!MessageQueue.Peek(m)) {
      running = AwaitRequest();
      continue;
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
      TBlockRelease release{block};
      running = WriteBlock(block, m.WParam);
      continue;
    }
    TraceLine("Unexpected message posted to Write thread: ", m.Msg);
  }

  TraceLine("Write thread shutting down");
  Device->PurgeComm(os::PURGE_TXABORT | os::PURGE_TXCLEAR);
  // Later posts fail from here on; requests still queued are released.
  MessageQueue.Close();
  Output.reset();
}

// Ended by an exception: later posts fail as after a failed write, and
// what is still queued is released.
void TvWriteThread::Unwound(bool outOfMemory) noexcept {
  TvCommThread::Unwound(outOfMemory);
  ReleaseQueued();
}

// Sleeps until a request or the stop comes; true to look at the queue again.
bool TvWriteThread::AwaitRequest() {
  enum : int { StopSignal = 0, QueueInput = 1 };
  os::TWaitItem items[2] = {{CloseEvent->Fd(), os::WaitReadable, 0},
                            {MessageQueue.InputFd(), os::WaitReadable, 0}};
  os::TResult<int> woken = os::WaitForObjects(items, 2, os::INFINITE);
  if (!woken) return GiveUp(woken.Error, "Write WAIT_FAILED: ");
  switch (woken.Value) {
    case StopSignal: return false;
    case QueueInput: return true;
    default: return GiveUp("Unexpected Wait return value ", woken.Value);
  }
}

// A device that is gone ends the worker with a hang-up request; a
// descriptor that is no more ends it quietly.
bool TvWriteThread::WriteFailed(const os::TError& error, const char* prefix) {
  if (!TracedDeviceGone(error, prefix)) return false;
  return GiveUp("Closing TAPI");
}

bool TvWriteThread::WriteBlock(const std::uint8_t* data, std::size_t count) {
  std::size_t offset = 0, remaining = count;
  do {
    std::size_t written = 0;
    os::TResult<os::TIoStart> started = Output->StartWrite(data + offset, remaining, written);
    if (!started) return WriteFailed(started.Error, "Error to writing to CommFile");
    if (started.Value == os::TIoStart::Pending) {
      os::TResult<os::TOutputEvent> woken = Output->Wait(*CloseEvent);
      if (!woken) return GiveUp(woken.Error, "Write WAIT_FAILED: ");
      switch (woken.Value) {
        case os::TOutputEvent::Stop:
          return false;  // abandoned, ClosePort purges it
        case os::TOutputEvent::Room:
          break;
        default:
          return GiveUp("Unexpected Wait return value ", static_cast<int>(woken.Value));
      }
      if (os::TStatus wrote = Output->WriteResult(written); !wrote)
        return WriteFailed(wrote.Error, "Error writing to CommFile while waiting");
    }
    remaining -= written;
    offset += written;
  } while (remaining > 0);
  return true;
}

}  // namespace pelcomm
