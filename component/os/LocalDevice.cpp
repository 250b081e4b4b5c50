#include "LocalDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "CustomRate.h"
#include "Tick.h"

namespace pelcomm::os {

namespace {
bool DeviceGoneError(int e) { return e == EIO || e == ENXIO || e == ENODEV; }
}  // namespace

TOpenResult TLocalDevice::Open(const std::string& path) {
  TRefusal refused;
  TResult<THandle> opened = OpenCommDevice(path, &refused);
  if (!opened)
    return {nullptr, opened.Error, refused != TRefusal::None ? TOpenFailure::Refused : TOpenFailure::Device, {}};
  std::shared_ptr<TLocalDevice> device = Adopt(opened.Value);
  if (!device) return {nullptr, TError{ENOMEM, "new"}, TOpenFailure::Device, {}};
  SaveLine(device->Fd, device->SavedLine);
  return {std::move(device), {}, TOpenFailure::Device, {}};
}

std::shared_ptr<TLocalDevice> TLocalDevice::Adopt(int fd) {
  try {
    return std::make_shared<TLocalDevice>(fd);
  } catch (const std::bad_alloc&) {
    CloseCommDevice(fd);
    return nullptr;
  }
}

TLocalDevice::TLocalDevice(int fd) : Fd(fd) { LearnLine(); }

TLocalDevice::~TLocalDevice() {
  if (Fd > 0) CloseCommDevice(Fd);
}

void TLocalDevice::LearnLine() {
  Marks = LineDeliversMarks(Fd);
  ParityChecked = LineChecksParity(Fd);
  HaveCounters = GetLineCounters(Fd, Counters);
}

bool TLocalDevice::IsCommDevice() const { return os::IsCommDevice(Fd); }

TStatus TLocalDevice::GetCommState(TCommState& state) { return os::GetCommState(Fd, state); }

TResult<unsigned> TLocalDevice::ReadRate() { return GetCustomRate(Fd); }

// A setting the driver refuses leaves the line as the driver kept it, and
// the line is used that way: nothing here makes it unusable.
TResult<unsigned> TLocalDevice::SetCommState(const TCommState& state) {
  os::SetCommState(Fd, state);
  LearnLine();  // PARMRK is set or cleared with the settings
  return 0u;
}

// The terminal's word for each setting: a driver that refused part of them
// (a pseudo-terminal keeps CS8 and no parity) or rounded the rate shows here.
TLineState TLocalDevice::ReadLine() {
  TLineState line;
  TCommState state;
  if (!os::GetCommState(Fd, state)) return line;
  line.ByteSize = state.ByteSize;
  line.Parity = state.Parity;
  line.StopBits = state.StopBits;
  line.Known = SettingDataSize | SettingParity | SettingStopSize;
  if (TResult<unsigned> rate = ReadRate(); rate && rate.Value != 0) {
    line.BaudRate = rate.Value;
    line.Known |= SettingBaudRate;
  } else if (state.BaudRate != 0) {
    line.BaudRate = state.BaudRate;
    line.Known |= SettingBaudRate;
  }
  return line;
}

TStatus TLocalDevice::PurgeComm(unsigned flags) { return os::PurgeComm(Fd, flags); }

void TLocalDevice::Receive(TReceiveState& read, bool ready) {
  if (ready) {
    Drained = false;
    Woken = true;
  }
  for (;;) {
    TakeAhead(read);
    // After a hang-up the read ends at once with what it holds, even nothing.
    if (read.Count == read.Size || read.HungUp || read.Error) {
      read.Done = true;
      return;
    }
    // Asking a device that had nothing a moment ago would most often only be
    // told so again: the wait asks it instead, and sleeps if need be.
    if (Drained) return;
    // Nothing is left ahead here: it all fitted into the block.
    const bool again = !Woken;
    Woken = false;
    TResult<std::size_t> n = ReadComm(Fd, Ahead, AheadSize);
    if (n && n.Value > 0) {
      AheadAt = 0;
      AheadEnd = n.Value;
      read.LastByteUs = MonotonicUs();
      if (HaveCounters) NoteCounters();
      if (again) ReadAgainBackoff = 0;
      // A short read took all the device had: the wait hears of more,
      // unless reading again at once has been paying.
      if (AheadEnd < AheadSize) {
        Drained = ReadAgainSkip > 0;
        if (Drained) --ReadAgainSkip;
        TakeAhead(read);
        if (read.Count == read.Size) read.Done = true;
        return;
      }
      continue;
    }
    if (n) {
      read.HungUp = true;
      read.Done = true;
    } else if (n.Error.Code == EAGAIN) {
      Drained = true;
      if (again) {
        ReadAgainBackoff = ReadAgainBackoff == 0 ? 1 : std::min(2 * ReadAgainBackoff, ReadAgainBackoffLimit);
        ReadAgainSkip = ReadAgainBackoff;
      }
    } else {
      // The block keeps what it holds; the failure is reported on the next read.
      read.Error = n.Error;
      if (DeviceGoneError(n.Error.Code)) read.HungUp = true;
      read.Done = true;
    }
    return;
  }
}

void TLocalDevice::TakeAhead(TReceiveState& read) {
  while (AheadAt < AheadEnd && read.Count < read.Size) {
    std::size_t take = std::min(AheadEnd - AheadAt, read.Size - read.Count);
    if (!Marks) {
      std::memcpy(read.Buffer + read.Count, Ahead + AheadAt, take);
      read.Count += take;
    } else {
      // Never more raw bytes than the block has room for: decoding only
      // shrinks, so it cannot overflow, and a mark found here belongs to
      // this block and no earlier one.
      unsigned marks = 0;
      read.Count += Decoder.Decode(Ahead + AheadAt, take, read.Buffer + read.Count, marks);
      if (marks) NoteMarks(read, marks);
    }
    AheadAt += take;
  }
  if (AheadAt == AheadEnd) {
    AheadAt = AheadEnd = 0;
    // Counted errors with no mark among the bytes (an overrun leaves none).
    read.ErrorWord |= CountedBits;
    CountedBits = 0;
  }
}

// Where the driver counts line errors they tell parity from framing and
// show overruns, which leave no mark at all; a bare mark is the fallback,
// read as BareMarkErrors says where there are no counters at all.
void TLocalDevice::NoteMarks(TReceiveState& read, unsigned markBits) {
  read.ErrorWord |= CountedBits ? CountedBits : HaveCounters ? markBits : BareMarkErrors(markBits, ParityChecked);
  CountedBits = 0;
}

void TLocalDevice::NoteCounters() {
  TLineCounters now;
  if (!GetLineCounters(Fd, now)) return;
  CountedBits |= CounterErrorBits(Counters, now);
  Counters = now;
}

TResult<TIoStart> TLocalDevice::Write(const std::uint8_t* data, std::size_t count, std::size_t& written) {
  TResult<std::size_t> n = WriteComm(Fd, data, count);
  if (n) {
    written = n.Value;
    return TIoStart::Completed;
  }
  if (n.Error.Code == EAGAIN) return TIoStart::Pending;
  return n.Error;
}

void TLocalDevice::Close() {
  RestoreLine(Fd, SavedLine);
  CloseCommDevice(Fd);
  Fd = -1;
}

TStatus TLocalDevice::Retire() {
  RestoreLine(Fd, SavedLine);
  return RetireCommDevice(Fd);
}

}  // namespace pelcomm::os
