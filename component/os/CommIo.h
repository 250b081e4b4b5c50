#pragma once
// Overlapped reads, error waits and writes on a device: an operation is
// started, may complete at once or stay pending, and its completion is
// found by a wait that also watches the stop signal.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "CommDevice.h"
#include "Error.h"
#include "Event.h"
#include "IntervalTimer.h"

namespace pelcomm::os {

// What ended a wait, the lowest first when several are ready at once.
enum class TInputEvent { Stop = 0, LineError = 1, ReadDone = 2 };
enum class TOutputEvent { Stop = 0, Room = 1 };

// The receive side: one read and one error wait outstanding at a time.
class TCommInput {
 public:
  TCommInput(TCommDevice& device, int readIntervalMs) : Device(device), IntervalMs(readIntervalMs) {}

  // ReadFile: a read of up to size bytes into buffer. It completes when the
  // buffer is full or readIntervalMs pass after a byte without another;
  // never with no bytes for lack of time. A hang-up completes it with what
  // it holds; the read after that completes with 0 bytes.
  TResult<TIoStart> StartRead(std::uint8_t* buffer, std::size_t size, std::size_t& count);
  // GetOverlappedResult for the read, never waiting.
  TStatus ReadResult(std::size_t& count);

  // WaitCommEvent for line errors: completes (mask EV_ERR) once the error
  // word is non-zero.
  TResult<TIoStart> StartErrorWait(unsigned& mask);
  TStatus ErrorWaitResult(unsigned& mask);
  // ClearCommError: the error word since the last call, then cleared.
  TStatus ClearCommError(unsigned& errors);

  // WaitForMultipleObjects over { stop, error wait, read }. Sleeps without
  // a time limit while nothing is pending; the read interval runs only
  // once a byte has come.
  TResult<TInputEvent> Wait(const TEvent& stop);
  // Blocks that wait for someone's later look (HeldBlocks) go once the
  // line has been quiet for QuietUs: the wait then ends early and calls
  // LineQuiet, and goes on.
  std::function<bool()> HeldBlocks;
  std::function<void()> LineQuiet;
  long long QuietUs = 0;

 private:
  std::int64_t IntervalLeftUs() const;
  void ReceiveNow(bool ready);  // Device.Receive, then the read interval

  TCommDevice& Device;
  int IntervalMs;
  TReceiveState Read;
  TIntervalTimer Interval;
  bool ReadActive = false;
  bool ErrorWaitActive = false;
};

// The transmit side: one write outstanding at a time.
class TCommOutput {
 public:
  explicit TCommOutput(TCommDevice& device) : Device(device) {}

  // WriteFile: completes at once with what the device took (count may be
  // short), or stays pending until the device can take more.
  TResult<TIoStart> StartWrite(const std::uint8_t* data, std::size_t count, std::size_t& written);
  // WaitForMultipleObjects over { stop, write }.
  TResult<TOutputEvent> Wait(const TEvent& stop);
  // GetOverlappedResult for the write: writes what the device takes now.
  TStatus WriteResult(std::size_t& written);

 private:
  TCommDevice& Device;
  const std::uint8_t* Data = nullptr;
  std::size_t Count = 0;
};

}  // namespace pelcomm::os
