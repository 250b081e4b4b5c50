#include "CommIo.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CommErrors.h"
#include "Tick.h"
#include "Wait.h"

namespace pelcomm::os {

namespace {

// The device is gone: hang-up, error or a descriptor that is no more.
bool DeviceGone(short revents) { return revents & (POLLHUP | POLLERR | POLLNVAL); }

bool DeviceGoneError(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

}  // namespace

TCommInput::TCommInput(THandle fd, int readIntervalMs)
    : Fd(fd),
      IntervalMs(readIntervalMs),
      Remote(TRemotePort::Find(fd)),
      Marks(!Remote && LineDeliversMarks(fd)),
      HaveCounters(!Remote && GetLineCounters(fd, Counters)) {}

TResult<TIoStart> TCommInput::StartRead(std::uint8_t* buffer, std::size_t size, std::size_t& count) {
  if (ReadError) return ReadError;
  Buffer = buffer;
  Size = size;
  Count = 0;
  ReadActive = true;
  ReadDone = false;
  PlaceLater();
  Transfer();
  if (ReadError && Count == 0) {
    ReadActive = false;
    return ReadError;
  }
  // A line error among these bytes must reach the application before they
  // do: leave the read to be collected after the error wait, which Wait
  // reports first.
  if (!ReadDone || (ErrorWaitActive && ErrorWord)) return TIoStart::Pending;
  ReadActive = false;
  count = Count;
  return TIoStart::Completed;
}

TStatus TCommInput::ReadResult(std::size_t& count) {
  ReadActive = false;
  if (ReadError && Count == 0) return ReadError;
  count = Count;
  return {};
}

void TCommInput::Transfer() {
  if (Remote) {
    TransferRemote();
    return;
  }
  for (;;) {
    TakeAhead();
    // After a hang-up the read ends at once with what it holds, even nothing.
    if (Count == Size || HungUp || ReadError) {
      ReadDone = true;
      return;
    }
    // Asking a device that had nothing a moment ago would most often only be
    // told so again: the wait asks it instead, and sleeps if need be.
    if (Drained) return;
    // Nothing is left ahead here: it all fitted into the block.
    TResult<std::size_t> n = ReadComm(Fd, Ahead, AheadSize);
    if (n && n.Value > 0) {
      AheadAt = 0;
      AheadEnd = n.Value;
      LastByteUs = MonotonicUs();
      if (HaveCounters) NoteCounters();
      // A short read took all the device had: the wait hears of more. Less
      // than a block's worth means the line is slower than its reader, so
      // the next read would most often find nothing.
      if (AheadEnd < AheadSize) {
        Drained = AheadEnd < Size;
        TakeAhead();
        if (Count == Size) ReadDone = true;
        return;
      }
      continue;
    }
    if (n) {
      HungUp = true;
      ReadDone = true;
    } else if (n.Error.Code == EAGAIN) {
      Drained = true;
    } else {
      // The block keeps what it holds; the failure is reported on the next read.
      ReadError = n.Error;
      if (DeviceGoneError(n.Error.Code)) HungUp = true;
      ReadDone = true;
    }
    return;
  }
}

// A remote port decodes into the block itself: no more raw bytes than the
// block has room for, as decoding only shrinks. One turn takes a bounded
// amount of what the server sends, Telnet or data, then goes back to the
// wait, where the stop signal is seen however the server keeps sending.
//
// A line-state report stands where it came: its text is delivered after
// the bytes before it and before the bytes after it, each report its own
// text. A report that finds the block holding data, or the text before it
// still undelivered, waits (Later) and holds further reading back until
// those have gone.
void TCommInput::TransferRemote() {
  if (HungUp) {
    ReadDone = true;
    return;
  }
  for (std::size_t turn = 0; Count < Size && turn < RemoteTurnBytes && !Later;) {
    std::size_t data = 0;
    unsigned reported = 0;
    ssize_t n = Remote->Read(Buffer + Count, Size - Count, data, reported);
    if (n > 0) {
      turn += static_cast<std::size_t>(n);
      const bool before = Count > 0;
      Count += data;
      // Only data keeps a block open: Telnet traffic is not a byte on the line.
      if (data > 0) LastByteUs = MonotonicUs();
      if (reported) {
        if (!before && data == 0 && !ErrorWord) {
          ErrorWord = reported;
        } else {
          Later = reported;
          if (Count > 0) ReadDone = true;  // the block ends where the report came
        }
      }
      continue;
    }
    if (n == 0) {
      HungUp = true;
      ReadDone = true;
    } else if (TError error = LastError("recv"); error.Code != EAGAIN) {
      ReadError = error;
      if (DeviceGoneError(error.Code)) HungUp = true;
      ReadDone = true;
    }
    return;
  }
  if (Count == Size) ReadDone = true;
}

// A report that waited takes its place once nothing is before it.
void TCommInput::PlaceLater() {
  if (Later && !ErrorWord && Count == 0) {
    ErrorWord = Later;
    Later = 0;
  }
}

void TCommInput::TakeAhead() {
  while (AheadAt < AheadEnd && Count < Size) {
    std::size_t take = std::min(AheadEnd - AheadAt, Size - Count);
    if (!Marks) {
      std::memcpy(Buffer + Count, Ahead + AheadAt, take);
      Count += take;
    } else {
      // Never more raw bytes than the block has room for: decoding only
      // shrinks, so it cannot overflow, and a mark found here belongs to
      // this block and no earlier one.
      unsigned marks = 0;
      Count += Decoder.Decode(Ahead + AheadAt, take, Buffer + Count, marks);
      if (marks) NoteMarks(marks);
    }
    AheadAt += take;
  }
  if (AheadAt == AheadEnd) {
    AheadAt = AheadEnd = 0;
    // Counted errors with no mark among the bytes (an overrun leaves none).
    ErrorWord |= CountedBits;
    CountedBits = 0;
  }
}

// Where the driver counts line errors they tell parity from framing and
// show overruns, which leave no mark at all; a bare mark is the fallback.
void TCommInput::NoteMarks(unsigned markBits) {
  ErrorWord |= CountedBits ? CountedBits : markBits;
  CountedBits = 0;
}

void TCommInput::NoteCounters() {
  TLineCounters now;
  if (!GetLineCounters(Fd, now)) return;
  CountedBits |= CounterErrorBits(Counters, now);
  Counters = now;
}

TResult<TIoStart> TCommInput::StartErrorWait(unsigned& mask) {
  if (ErrorWord) {
    mask = EV_ERR;
    return TIoStart::Completed;
  }
  ErrorWaitActive = true;
  return TIoStart::Pending;
}

TStatus TCommInput::ErrorWaitResult(unsigned& mask) {
  ErrorWaitActive = false;
  mask = EV_ERR;
  return {};
}

TStatus TCommInput::ClearCommError(unsigned& errors) {
  errors = ErrorWord;
  ErrorWord = 0;
  PlaceLater();
  return {};
}

std::int64_t TCommInput::IntervalLeftUs() const {
  std::int64_t left = LastByteUs + std::int64_t{IntervalMs} * 1000 - MonotonicUs();
  return left > 0 ? left : 0;
}

TResult<TInputEvent> TCommInput::Wait(const TEvent& stop) {
  for (;;) {
    // An error found while reading completes the error wait before the
    // read that holds the faulty byte: its text reaches the application
    // ahead of the block, as a line-error event would.
    bool errorDone = ErrorWaitActive && ErrorWord;
    bool readDone = ReadActive && ReadDone;
    if (errorDone || readDone) {
      // Nothing to wait for: only the stop may still come first.
      if (stop.IsSet()) return TInputEvent::Stop;
      return errorDone ? TInputEvent::LineError : TInputEvent::ReadDone;
    }
    // What a remote port read past a report is decoded before any sleep.
    if (Remote && ReadActive && !Later && Remote->HasAhead()) {
      if (stop.IsSet()) return TInputEvent::Stop;
      Transfer();
      continue;
    }
    bool timed = ReadActive && Count > 0;
    // A remote port's answers to the server go out from here when the
    // connection had no room for them at once.
    short events = WaitReadable | (Remote && Remote->HasOutput() ? WaitWritable : 0);
    TWaitItem items[2] = {{stop.Fd(), WaitReadable, 0}, {Fd, events, 0}};
    long long timeoutUs = -1;
    if (timed) {
      timeoutUs = IntervalLeftUs();
      // The kernel lets a long sleep end later by a thousandth of it: the
      // read interval would end a quarter of a millisecond late. A long
      // sleep ends a millisecond early instead, and the rest is slept alone.
      if (timeoutUs > 2000) timeoutUs -= 1000;
    }
    if (timeoutUs != 0 && BeforeSleep) {
      int ms = timeoutUs < 0 ? INFINITE : static_cast<int>((timeoutUs + 999) / 1000);
      int want = BeforeSleep(ms);
      if (want != ms) timeoutUs = want < 0 ? -1 : static_cast<long long>(want) * 1000;
    }
    TResult<int> ready = WaitForObjectsUs(items, ReadActive ? 2 : 1, timeoutUs);
    if (!ready) return ready.Error;
    const int r = ready.Value;
    if (r == 0) return TInputEvent::Stop;
    if (r == WAIT_TIMEOUT) {
      // The line has been quiet for the interval.
      if (timed && IntervalLeftUs() == 0) ReadDone = true;
      continue;
    }
    if (items[1].Result & POLLIN) {
      Drained = false;
      Transfer();
    } else if ((items[1].Result & POLLOUT) && !DeviceGone(items[1].Result)) {
      // A failed send shows as a hang-up or an error on the next wait.
      Remote->Flush();
    } else if (DeviceGone(items[1].Result)) {
      // Nothing left to read and the device is gone.
      if (items[1].Result & POLLNVAL) ReadError = TError{EBADF, "poll"};
      HungUp = true;
      ReadDone = true;
    }
  }
}

TResult<TIoStart> TCommOutput::StartWrite(const std::uint8_t* data, std::size_t count, std::size_t& written) {
  Data = data;
  Count = count;
  if (count == 0) {
    written = 0;
    return TIoStart::Completed;
  }
  if (Remote) return RemoteStep(written);
  TResult<std::size_t> n = WriteComm(Fd, data, count);
  if (n) {
    written = n.Value;
    return TIoStart::Completed;
  }
  if (n.Error.Code == EAGAIN) return TIoStart::Pending;
  return n.Error;
}

// Bytes count as written once they have left for the connection, so a
// block is whole on its way before the next one starts, and a server that
// stops reading holds the write like a full line.
TResult<TIoStart> TCommOutput::RemoteStep(std::size_t& written) {
  if (Queued == 0) {
    ssize_t n = Remote->Put(Data, Count);
    if (n < 0) {
      TError error = LastError("send");
      if (error.Code == EAGAIN) return TIoStart::Pending;
      return error;
    }
    Queued = static_cast<std::size_t>(n);
  } else if (!Remote->Flush()) {
    return LastError("send");
  }
  if (Remote->HasOutput()) return TIoStart::Pending;
  written = Queued;
  Queued = 0;
  return TIoStart::Completed;
}

TResult<TOutputEvent> TCommOutput::Wait(const TEvent& stop) {
  // Watch for room only while part of a block is still to go; a server
  // that asked us to hold is waited for instead.
  int fd = Fd;
  short events = WaitWritable;
  if (Remote && !Remote->HasOutput() && Remote->HeldByServer()) {
    fd = Remote->ResumeFd();
    events = WaitReadable;
  }
  TWaitItem items[2] = {{stop.Fd(), WaitReadable, 0}, {fd, events, 0}};
  TResult<int> ready = WaitForObjects(items, 2, INFINITE);
  if (!ready) return ready.Error;
  if (ready.Value == 0) return TOutputEvent::Stop;
  if (ready.Value == 1) return TOutputEvent::Room;
  return TError{ETIME, "poll"};  // no time limit was set
}

TStatus TCommOutput::WriteResult(std::size_t& written) {
  if (Remote) {
    written = 0;
    TResult<TIoStart> step = RemoteStep(written);
    if (!step) return step.Error;
    return {};
  }
  TResult<std::size_t> n = WriteComm(Fd, Data, Count);
  if (n) {
    written = n.Value;
    return {};
  }
  if (n.Error.Code == EAGAIN) {  // woken but no room after all: nothing written yet
    written = 0;
    return {};
  }
  return n.Error;
}

}  // namespace pelcomm::os
