#pragma once
// A terminal device on this machine: the descriptor of OpenCommDevice,
// its line state as found (given back at the close), and what reading it
// needs: the tty layer's error marks taken out, the driver's counters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CommDevice.h"
#include "LineSnapshot.h"
#include "MarkDecoder.h"

namespace pelcomm::os {

class TLocalDevice final : public TCommDevice {
 public:
  static TOpenResult Open(const std::string& path);
  // A descriptor opened elsewhere, closed with the object.
  static std::shared_ptr<TLocalDevice> Adopt(int fd);

  explicit TLocalDevice(int fd);
  ~TLocalDevice() override;

  int Handle() const override { return Fd; }
  bool IsCommDevice() const override;
  TStatus GetCommState(TCommState& state) override;
  TResult<unsigned> ReadRate() override;
  TResult<unsigned> SetCommState(const TCommState& state) override;
  TLineState ReadLine() override;
  TStatus PurgeComm(unsigned flags) override;
  void Receive(TReceiveState& read, bool ready) override;
  TResult<TIoStart> Write(const std::uint8_t* data, std::size_t count, std::size_t& written) override;
  void Close() override;
  TStatus Retire() override;

 private:
  void LearnLine();  // how the bytes read come: marks, counters
  void TakeAhead(TReceiveState& read);
  void NoteMarks(TReceiveState& read, unsigned markBits);
  void NoteCounters();

  int Fd;
  TLineSnapshot SavedLine;  // the device as found, given back at the close

  // The receive worker's alone from here on.
  bool Marks = true;  // the bytes carry the tty layer's error marks
  bool ParityChecked = false;
  TMarkDecoder Decoder;
  TLineCounters Counters;
  bool HaveCounters = false;
  unsigned CountedBits = 0;  // counted since the last read, not yet placed
  bool Drained = false;      // the last read took all there was: wait before the next
  bool Woken = false;        // the wait found the device readable since the last read
  // A read right after a short one, before any wait, finds more on a line
  // that runs ahead of its reader and saves the wait; on a slower line it
  // is told EAGAIN. Each time it is, that many more short reads wait
  // first (doubling, up to ReadAgainBackoffLimit); once it finds bytes,
  // the next short read is followed by another.
  static constexpr unsigned ReadAgainBackoffLimit = 64;
  unsigned ReadAgainBackoff = 0, ReadAgainSkip = 0;
  // Each system call reads as much as the device has, up to what a plain
  // read loop would ask for, into this; a block takes what it has room for
  // and the rest waits for the next block. So a block is never short for
  // the marks taken out of it, and a fast line fills many blocks per read.
  static constexpr std::size_t AheadSize = 65536;
  std::uint8_t Ahead[AheadSize];
  std::size_t AheadAt = 0, AheadEnd = 0;
};

}  // namespace pelcomm::os
