#include "ReadThread.h"

#include <algorithm>
#include <cerrno>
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
}  // namespace

// The read and error-wait requests live in Input; on Linux they need no
// events of their own and no event mask to be set, so the steps that create
// those cannot fail and have no trace lines here.
void TvReadThread::Execute() {
  Input.emplace(*Device, ReadIntervalTimeout);
  // A block that ends on a quiet line, a line-error text and a hang-up
  // request wake the GUI thread at once. A full block is posted as one
  // with more to come: alone it is handed over at once all the same, and
  // within a stream the GUI thread takes it on its own next look, so the
  // worker never wakes during a stream just to wake the GUI thread. When
  // the stream ends (the line quiet for a moment, with blocks waiting for
  // that look) they go at once.
  Input->QuietUs = os::StreamQuietUs;
  Input->HeldBlocks = [this] { return os::HeldForLook(WindowHandle); };
  Input->LineQuiet = [this] { os::RunEnded(WindowHandle); };

  bool running = GoOn(ArmErrorWait(), "Unable to SetupCommEvent1: ") && GoOn(ArmRead(), "Unable to SetupReadEvent: ");
  while (running) {
    os::TResult<os::TInputEvent> woken = Input->Wait(*CloseEvent);
    if (!woken) {
      running = GiveUp(woken.Error, "Read WAIT_FAILED: ");
      continue;
    }
    switch (woken.Value) {
      case os::TInputEvent::Stop:
        running = GoOn(TStep::Stopped, nullptr);
        break;
      case os::TInputEvent::LineError:
        running = GoOn(CompleteErrorWait(), "Unable HandleCommEvent: ") &&
                  GoOn(ArmErrorWait(), "Unable to SetupCommEvent2: ");
        break;
      case os::TInputEvent::ReadDone:
        running = GoOn(CompleteRead(), "Unable to HandleReadEvent: ") && GoOn(ArmRead(), nullptr);
        break;
      default:
        running = GiveUp("Unexpected Wait return value ", static_cast<int>(woken.Value));
        break;
    }
  }

  os::WakeWindow(WindowHandle);
  TraceLine("Read thread shutting down");
  Device->PurgeComm(os::PURGE_RXABORT | os::PURGE_RXCLEAR);
  Input.reset();
}

// A worker that finds the stop set, wherever it finds it, has been stopped.
bool TvReadThread::GoOn(TStep step, const char* prefix) {
  switch (step) {
    case TStep::Done:
      return true;
    case TStep::Stopped:
      os::OutputDebugString("Time to Exit");
      return false;
    case TStep::Failed:
      break;
  }
  return GiveUp(Failure, prefix);
}

TStep TvReadThread::Failed(const os::TError& error) {
  Failure = error;
  return TStep::Failed;
}

// Past the window's bound the worker reads no more until the GUI thread
// has taken the backlog below half of it. The device's buffer fills
// meanwhile and the line's own flow control holds the sender back: a
// pseudo-terminal's writer waits, RTS drops where RTS/CTS is on. What a
// UART's driver has to drop for want of room it counts, and the first read
// after the pause finds the count grown: CE_RXOVER, in a text among the
// blocks of what that read brought in.
TStep TvReadThread::AwaitRoom() {
  bool traced = false;
  for (int room; (room = os::HoldBack(WindowHandle)) >= 0;) {
    if (!traced) TraceLine("Window backlog full: reading held back.");
    traced = true;
    enum : int { StopSignal = 0, Room = 1 };
    os::TWaitItem items[2] = {{CloseEvent->Fd(), os::WaitReadable, 0}, {room, os::WaitReadable, 0}};
    os::TResult<int> woken = os::WaitForObjects(items, 2, os::INFINITE);
    if (!woken) {
      TraceError(woken.Error.Code, "Read WAIT_FAILED: ");
      return Failed(woken.Error);
    }
    if (woken.Value == StopSignal) return TStep::Stopped;
  }
  return TStep::Done;
}

// Both requests are armed the same way: started again for as long as one
// completes at once, until one is left pending for the wait. A text counts
// against the window's bound as a block does: a flood of line errors holds
// the reading back too, and every text still arrives.
template <class TStart, class TCompleted>
TStep TvReadThread::Arm(const TArmLines& lines, TStart start, TCompleted completed) {
  for (;;) {
    if (CloseEvent->IsSet()) return TStep::Stopped;
    if (TStep room = AwaitRoom(); room != TStep::Done) return room;
    os::TResult<os::TIoStart> started = start();
    if (!started) {
      TracedDeviceGone(started.Error, lines.Failed);
      return Failed(started.Error);
    }
    if (started.Value == os::TIoStart::Pending) {
      TraceLine(lines.Pending);
      return TStep::Done;
    }
    TraceLine(lines.AtOnce);
    if (TStep handled = completed(); handled != TStep::Done) return handled;
  }
}

TStep TvReadThread::ArmRead() {
  static constexpr TArmLines lines{"Unexpected ReadFile error: ", "Waiting for data from comm connection.",
                                   "Data waiting for ReadFile: "};
  return Arm(
      lines, [&] { return Input->StartRead(InputBuffer, ReadBufferSize, ByteCount); },
      [&] { return DeliverBlock(InputBuffer, ByteCount); });
}

TStep TvReadThread::CompleteRead() {
  if (os::TStatus read = Input->ReadResult(ByteCount); !read) {
    TracedDeviceGone(read.Error, "Unexpected GetOverlappedResult Read Error: ");
    return Failed(read.Error);
  }
  return DeliverBlock(InputBuffer, ByteCount);
}

TStep TvReadThread::DeliverBlock(const std::uint8_t* data, std::size_t count) {
  // A read that ends with nothing means the line has gone; say so.
  if (count == 0) return Failed(os::TError{EIO, "ReadFile"});
  TraceLine("Got something from Comm port!!!");
  void* block = AllocDataBlock(data, count);
  if (!block) {
    TraceError(ENOMEM, "LocalAlloc: ");
    return Failed(os::TError{ENOMEM, "LocalAlloc"});
  }
  os::TStatus posted = PostBlock(block, count, count + 1, count != ReadBufferSize);
  if (!posted) {
    LocalFree(block);
    // Refused for the stop: the port is closing, and its blocks go with it.
    if (CloseEvent->IsSet()) return TStep::Stopped;
    return Failed(posted.Error);
  }
  return TStep::Done;
}

os::TStatus TvReadThread::PostBlock(void* block, std::size_t count, std::size_t blockSize, bool wake) {
  return os::PostSessionMessage(WindowHandle, os::TMessage{COMM_MSG_DATA, count, reinterpret_cast<std::uintptr_t>(block)},
                                blockSize, *CloseEvent, wake);
}

TStep TvReadThread::ArmErrorWait() {
  static constexpr TArmLines lines{"Unexpected WaitCommEvent error: ", "Waiting for a CommEvent (Error) to occur.",
                                   "Event (Error) waiting before WaitCommEvent."};
  return Arm(lines, [&] { return Input->StartErrorWait(EventMask); }, [&] { return HandleErrorEvent(); });
}

// The error wait's result is fetched before the text's block is made: it
// never fails here, and a failure needs no block to release.
TStep TvReadThread::CompleteErrorWait() {
  if (os::TStatus retrieved = Input->ErrorWaitResult(EventMask); !retrieved) {
    TracedDeviceGone(retrieved.Error, "Unexpected GetOverlappedResult for WaitCommEvent: ");
    return Failed(retrieved.Error);
  }
  return HandleErrorEvent();
}

TStep TvReadThread::HandleErrorEvent() {
  void* block = LocalAlloc(ErrorTextBlockSize);
  if (!block) {
    TraceError(ENOMEM, "LocalAlloc: ");
    return Failed(os::TError{ENOMEM, "LocalAlloc"});
  }
  auto fail = [&](const os::TError& error, const char* prefix) {
    TracedDeviceGone(error, prefix);
    LocalFree(block);
    return Failed(error);
  };
  if (!(EventMask & os::EV_ERR)) {
    TraceLine("Unexpected comm event ", EventMask);
    LocalFree(block);
    return Failed(os::TError{EINVAL, "WaitCommEvent"});
  }
  unsigned errorWord = 0;
  if (os::TStatus cleared = Input->ClearCommError(errorWord); !cleared) return fail(cleared.Error, "ClearCommError: ");

  std::size_t length = CommEventText(errorWord, static_cast<char*>(block), ErrorTextBlockSize);
  // Counted against the bound; the next error wait waits for room.
  if (!PostBlock(block, length, ErrorTextBlockSize)) LocalFree(block);
  return TStep::Done;
}

}  // namespace pelcomm
