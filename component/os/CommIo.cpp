#include "CommIo.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "CommErrors.h"
#include "Tick.h"
#include "Wait.h"

namespace pelcomm::os {

namespace {

// The device is gone: hang-up, error or a descriptor that is no more.
bool DeviceGone(short revents) { return revents & (POLLHUP | POLLERR | POLLNVAL); }

}  // namespace

TResult<TIoStart> TCommInput::StartRead(std::uint8_t* buffer, std::size_t size, std::size_t& count) {
  if (Read.Error) return Read.Error;
  Read.Buffer = buffer;
  Read.Size = size;
  Read.Count = 0;
  Read.Done = false;
  ReadActive = true;
  Device.Receive(Read, false);
  if (Read.Error && Read.Count == 0) {
    ReadActive = false;
    return Read.Error;
  }
  // A line error among these bytes must reach the application before they
  // do: leave the read to be collected after the error wait, which Wait
  // reports first.
  if (!Read.Done || (ErrorWaitActive && Read.ErrorWord)) return TIoStart::Pending;
  ReadActive = false;
  count = Read.Count;
  return TIoStart::Completed;
}

TStatus TCommInput::ReadResult(std::size_t& count) {
  ReadActive = false;
  if (Read.Error && Read.Count == 0) return Read.Error;
  count = Read.Count;
  return {};
}

TResult<TIoStart> TCommInput::StartErrorWait(unsigned& mask) {
  if (Read.ErrorWord) {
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
  errors = Read.ErrorWord;
  Read.ErrorWord = 0;
  return {};
}

std::int64_t TCommInput::IntervalLeftUs() const {
  std::int64_t left = Read.LastByteUs + std::int64_t{IntervalMs} * 1000 - MonotonicUs();
  return left > 0 ? left : 0;
}

// A remote port's connection may stay readable with nothing but Telnet in
// it (a storm of options), so the wait never times out: the read interval
// is looked at after each receive that brought no data byte as well.
void TCommInput::ReceiveNow(bool ready) {
  const std::int64_t lastByteUs = Read.LastByteUs;
  Device.Receive(Read, ready);
  if (ReadActive && !Read.Done && Read.Count > 0 && Read.LastByteUs == lastByteUs && IntervalLeftUs() == 0)
    Read.Done = true;
}

TResult<TInputEvent> TCommInput::Wait(const TEvent& stop) {
  for (;;) {
    // An error found while reading completes the error wait before the
    // read that holds the faulty byte: its text reaches the application
    // ahead of the block, as a line-error event would.
    bool errorDone = ErrorWaitActive && Read.ErrorWord;
    bool readDone = ReadActive && Read.Done;
    if (errorDone || readDone) {
      // Nothing to wait for: only the stop may still come first.
      if (stop.IsSet()) return TInputEvent::Stop;
      return errorDone ? TInputEvent::LineError : TInputEvent::ReadDone;
    }
    if (ReadActive && Read.PauseUs > 0) {
      // Only the stop, and the read interval of a block under way, end it.
      long long pauseUs = Read.PauseUs;
      Read.PauseUs = 0;
      if (Read.Count > 0) pauseUs = std::min<long long>(pauseUs, IntervalLeftUs());
      TWaitItem stopOnly{stop.Fd(), WaitReadable, 0};
      TResult<int> paused = WaitForObjectsUs(&stopOnly, 1, pauseUs);
      if (!paused) return paused.Error;
      if (paused.Value == 0) return TInputEvent::Stop;
      if (Read.Count > 0 && IntervalLeftUs() == 0) Read.Done = true;
      continue;
    }
    if (ReadActive && Device.HasInput(Read)) {
      if (stop.IsSet()) return TInputEvent::Stop;
      ReceiveNow(false);
      continue;
    }
    bool timed = ReadActive && Read.Count > 0;
    TWaitItem items[3] = {{stop.Fd(), WaitReadable, 0},
                          {Device.Handle(), Device.InputEvents(), 0},
                          {-1, WaitReadable, 0}};
    std::size_t count = ReadActive ? 2 : 1;
    long long timeoutUs = -1;
    if (timed && Interval.Ready()) {
      // The line has been quiet for the interval.
      if (IntervalLeftUs() == 0) {
        Read.Done = true;
        continue;
      }
      Interval.ArmBy(Read.LastByteUs + std::int64_t{IntervalMs} * 1000);
      items[2].Fd = Interval.Fd();  // made just now, the first time
      count = 3;
    } else if (timed) {
      timeoutUs = IntervalLeftUs();
      // The kernel lets a long sleep end later by a thousandth of it: the
      // read interval would end a quarter of a millisecond late. A long
      // sleep ends a millisecond early instead, and the rest is slept alone.
      if (timeoutUs > 2000) timeoutUs -= 1000;
    }
    const bool quietEnds = QuietUs > 0 && (timeoutUs < 0 || timeoutUs > QuietUs) && HeldBlocks && HeldBlocks();
    if (quietEnds) timeoutUs = QuietUs;
    TResult<int> ready = WaitForObjectsUs(items, count, timeoutUs);
    if (!ready) return ready.Error;
    const int r = ready.Value;
    if (r == 0) return TInputEvent::Stop;
    if (r == WAIT_TIMEOUT && quietEnds) {
      LineQuiet();
      continue;
    }
    if (r == WAIT_TIMEOUT || r == 2) {
      // The interval's timer armed for an earlier byte fires early: the top
      // of the loop looks again.
      if (r == 2) Interval.Fired();
      // The line has been quiet for the interval.
      if (timed && IntervalLeftUs() == 0) Read.Done = true;
      continue;
    }
    if (items[1].Result & POLLIN) {
      ReceiveNow(true);
    } else if ((items[1].Result & POLLOUT) && !DeviceGone(items[1].Result)) {
      // A failed send shows as a hang-up or an error on the next wait.
      Device.InputWritable();
    } else if (DeviceGone(items[1].Result)) {
      // Nothing left to read and the device is gone.
      if (items[1].Result & POLLNVAL) Read.Error = TError{EBADF, "poll"};
      Read.HungUp = true;
      Read.Done = true;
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
  return Device.Write(data, count, written);
}

TResult<TOutputEvent> TCommOutput::Wait(const TEvent& stop) {
  TWaitItem items[2] = {{stop.Fd(), WaitReadable, 0}, Device.WriteWait()};
  TResult<int> ready = WaitForObjects(items, 2, INFINITE);
  if (!ready) return ready.Error;
  if (ready.Value == 0) return TOutputEvent::Stop;
  if (ready.Value == 1) return TOutputEvent::Room;
  return TError{ETIME, "poll"};  // no time limit was set
}

// Woken but no room after all: nothing written yet.
TStatus TCommOutput::WriteResult(std::size_t& written) {
  written = 0;
  TResult<TIoStart> step = Device.Write(Data, Count, written);
  if (!step) return step.Error;
  return {};
}

}  // namespace pelcomm::os
