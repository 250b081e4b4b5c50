#include "ReadThread.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>

#include "Block.h"
#include "CommEventText.h"
#include "Trace.h"
#include "os/CommErrors.h"
#include "os/DebugOutput.h"
#include "os/Wait.h"

namespace pelcomm {

namespace {
constexpr std::size_t ErrorTextBlockSize = 256;
// How long a full block may wait for the blocks after it before the GUI
// thread is woken for them all: about a screen refresh, and enough for a
// fast line to hand over a batch per wake (the queue wakes the GUI thread
// after a batch in any case).
constexpr int FullBlockWakeDelayMs = 16;
}  // namespace

// The read and error-wait requests live in Input; on Linux they need no
// events of their own and no event mask to be set, so the steps that create
// those cannot fail and have no trace lines here.
void TvReadThread::Execute() {
  Input.emplace(CommHandle, ReadIntervalTimeout);
  // A block that ends on a quiet line, a line-error text and a hang-up
  // request wake the GUI thread at once. Full blocks on a busy line are
  // posted without waking it, and it is woken once for a run of them:
  // before the worker sleeps, a few ms after the first of them at the
  // latest, and when the worker ends.
  Input->BeforeSleep = [this](int timeoutMs) {
    int due = os::WakeWindowIfDue(WindowHandle, FullBlockWakeDelayMs);
    if (due < 0) return timeoutMs;
    return timeoutMs == os::INFINITE ? due : std::min(timeoutMs, due);
  };

  if (!ArmErrorWait()) {
    TraceError(errno, "Unable to SetupCommEvent1: ");
    PostHangup();
  } else if (!ArmRead()) {
    TraceError(errno, "Unable to SetupReadEvent: ");
    PostHangup();
  } else {
    for (bool running = true; running;) {
      int result = Input->Wait(*CloseEvent);
      int code = errno;
      switch (result) {
        case os::WAIT_FAILED:
          TraceError(code, "Read WAIT_FAILED: ");
          PostHangup();
          running = false;
          break;
        case 0:
          os::OutputDebugString("Time to Exit");
          running = false;
          break;
        case 1:
          if (!HandleErrorEvent(true)) {
            code = errno;
            PostHangup();
            TraceError(code, "Unable HandleCommEvent: ");
            running = false;
          } else if (!ArmErrorWait()) {
            code = errno;
            PostHangup();
            TraceError(code, "Unable to SetupCommEvent2: ");
            running = false;
          }
          break;
        case 2:
          if (!CompleteRead()) {
            code = errno;
            PostHangup();
            TraceError(code, "Unable to HandleReadEvent: ");
            running = false;
          } else if (!ArmRead()) {
            PostHangup();
            running = false;
          }
          break;
        default:
          TraceLine("Unexpected Wait return value " + std::to_string(result));
          PostHangup();
          running = false;
          break;
      }
    }
  }

  os::WakeWindow(WindowHandle);
  TraceLine("Read thread shutting down");
  os::PurgeComm(CommHandle, os::PURGE_RXABORT | os::PURGE_RXCLEAR);
  Input.reset();
}

bool TvReadThread::ArmRead() {
  for (;;) {
    if (CloseEvent->IsSet()) return false;
    switch (Input->StartRead(InputBuffer, ReadBufferSize, ByteCount)) {
      case os::TIoStart::Completed:
        TraceLine("Data waiting for ReadFile: ");
        if (!DeliverBlock(InputBuffer, ByteCount)) return false;
        continue;
      case os::TIoStart::Pending:
        TraceLine("Waiting for data from comm connection.");
        return true;
      case os::TIoStart::Failed: {
        int code = errno;
        if (TraceFailure(code, "Unexpected ReadFile error: ")) PostHangup();
        errno = code;
        return false;
      }
    }
  }
}

bool TvReadThread::CompleteRead() {
  if (Input->ReadResult(ByteCount)) return DeliverBlock(InputBuffer, ByteCount);
  int code = errno;
  if (TraceFailure(code, "Unexpected GetOverlappedResult Read Error: ")) PostHangup();
  errno = code;
  return false;
}

bool TvReadThread::DeliverBlock(const std::uint8_t* data, std::size_t count) {
  // A read that ends with nothing means the line has gone; say so rather
  // than leave a stale error code for the trace.
  if (count == 0) {
    errno = EIO;
    return false;
  }
  TraceLine("Got something from Comm port!!!");
  void* block = AllocDataBlock(data, count);
  if (!block) {
    TraceError(errno, "LocalAlloc: ");
    return false;
  }
  bool posted = count == ReadBufferSize
                    ? os::PostMessageLater(WindowHandle, COMM_MSG_DATA, count, reinterpret_cast<std::uintptr_t>(block))
                    : PostBlock(block, count);
  if (!posted) LocalFree(block);
  return posted;
}

bool TvReadThread::PostBlock(void* block, std::size_t count) {
  return os::PostMessage(WindowHandle, COMM_MSG_DATA, count, reinterpret_cast<std::uintptr_t>(block));
}

bool TvReadThread::ArmErrorWait() {
  for (;;) {
    if (CloseEvent->IsSet()) return false;
    switch (Input->StartErrorWait(EventMask)) {
      case os::TIoStart::Completed:
        TraceLine("Event (Error) waiting before WaitCommEvent.");
        if (!HandleErrorEvent(false)) return false;
        continue;
      case os::TIoStart::Pending:
        TraceLine("Waiting for a CommEvent (Error) to occur.");
        return true;
      case os::TIoStart::Failed: {
        int code = errno;
        TraceFailure(code, "Unexpected WaitCommEvent error: ");
        errno = code;
        return false;
      }
    }
  }
}

bool TvReadThread::HandleErrorEvent(bool retrieve) {
  void* block = LocalAlloc(ErrorTextBlockSize);
  if (!block) {
    TraceError(errno, "LocalAlloc: ");
    return false;
  }
  auto fail = [&](int code, const char* prefix) {
    TraceFailure(code, prefix);
    LocalFree(block);
    errno = code;
    return false;
  };
  if (retrieve && !Input->ErrorWaitResult(EventMask))
    return fail(errno, "Unexpected GetOverlappedResult for WaitCommEvent: ");
  if (!(EventMask & os::EV_ERR)) {
    TraceLine("Unexpected comm event " + std::to_string(EventMask));
    LocalFree(block);
    return false;
  }
  unsigned errorWord = 0;
  if (!Input->ClearCommError(errorWord)) return fail(errno, "ClearCommError: ");

  std::string text = CommEventText(errorWord);
  std::size_t length = std::min(text.size(), ErrorTextBlockSize - 1);
  std::memcpy(block, text.data(), length);
  if (!PostBlock(block, length)) LocalFree(block);
  return true;
}

}  // namespace pelcomm
