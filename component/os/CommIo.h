#pragma once
// Overlapped reads, error waits and writes on a non-blocking descriptor:
// an operation is started, may complete at once or stay pending, and its
// completion is found by a wait that also watches the stop signal.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Error.h"
#include "Event.h"
#include "MarkDecoder.h"
#include "RemotePort.h"
#include "SerialDevice.h"

namespace pelcomm::os {

enum class TIoStart { Completed, Pending };

// What ended a wait, the lowest first when several are ready at once.
enum class TInputEvent { Stop = 0, LineError = 1, ReadDone = 2 };
enum class TOutputEvent { Stop = 0, Room = 1 };

// The receive side: one read and one error wait outstanding at a time.
class TCommInput {
 public:
  TCommInput(THandle fd, int readIntervalMs);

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
  // once a byte has come. BeforeSleep, when set, runs each time the wait
  // may go to sleep, with the time it would sleep (INFINITE, or ms), and
  // returns the time to sleep instead.
  TResult<TInputEvent> Wait(const TEvent& stop);
  std::function<int(int timeoutMs)> BeforeSleep;

 private:
  void Transfer();   // moves what the device has into the pending read
  void TransferRemote();
  void PlaceLater();
  void TakeAhead();  // moves bytes read ahead into the pending read
  void NoteMarks(unsigned markBits);
  void NoteCounters();
  std::int64_t IntervalLeftUs() const;

  THandle Fd;
  int IntervalMs;
  std::shared_ptr<TRemotePort> Remote;  // set: a port on another machine, with its own decoder
  bool Marks;  // the bytes carry the tty layer's error marks
  TMarkDecoder Decoder;
  // Counters first: HaveCounters' initializer fills them, and a member
  // declared after it would be reset to zero afterwards.
  TLineCounters Counters;
  bool HaveCounters;
  unsigned CountedBits = 0;  // counted since the last read, not yet placed
  unsigned ErrorWord = 0;
  unsigned Later = 0;  // a remote port's report waiting for what came before it
  // What one turn of a remote port reads at most before the wait looks again.
  static constexpr std::size_t RemoteTurnBytes = 64 * 1024;
  bool ErrorWaitActive = false;

  // Each system call reads as much as the device has, up to what a plain
  // read loop would ask for, into this; a block takes what it has room for
  // and the rest waits for the next block. So a block is never short for
  // the marks taken out of it, and a fast line fills many blocks per read.
  static constexpr std::size_t AheadSize = 65536;
  std::uint8_t Ahead[AheadSize];
  std::size_t AheadAt = 0, AheadEnd = 0;

  std::uint8_t* Buffer = nullptr;
  std::size_t Size = 0, Count = 0;
  bool ReadActive = false, ReadDone = false;
  TError ReadError;       // set: the read failed with it
  bool HungUp = false;    // set: the next read completes with 0 bytes
  bool Drained = false;   // the last read took all there was: wait before the next
  std::int64_t LastByteUs = 0;
};

// The transmit side: one write outstanding at a time.
class TCommOutput {
 public:
  explicit TCommOutput(THandle fd) : Fd(fd), Remote(TRemotePort::Find(fd)) {}

  // WriteFile: completes at once with what the device took (count may be
  // short), or stays pending until the device can take more.
  TResult<TIoStart> StartWrite(const std::uint8_t* data, std::size_t count, std::size_t& written);
  // WaitForMultipleObjects over { stop, write }.
  TResult<TOutputEvent> Wait(const TEvent& stop);
  // GetOverlappedResult for the write: writes what the device takes now.
  TStatus WriteResult(std::size_t& written);

 private:
  // A remote port's step: 1 done (written set), 0 not yet, -1 failed.
  TResult<TIoStart> RemoteStep(std::size_t& written);

  THandle Fd;
  std::shared_ptr<TRemotePort> Remote;
  const std::uint8_t* Data = nullptr;
  std::size_t Count = 0;
  std::size_t Queued = 0;  // bytes of Data the remote port holds, not yet sent
};

}  // namespace pelcomm::os
