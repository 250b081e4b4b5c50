#pragma once
// One reader taking one stream: what is fed, what it cost, and the readers
// measured side by side.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Common.h"
#include "Cost.h"
#include "Stream.h"

namespace bench {

struct TFeed {
  std::uint64_t Total;
  double CapS;
  std::size_t Chunk;  // the feeder's writes
  double GapS;        // 0: as fast as the master takes it
};

struct TRxRun {
  double MiBs = 0;
  double CpuSPerGiB = 0;      // the process, the feeder's own time taken off
  double GuiCpuSPerGiB = 0;   // the component only: its two threads
  double WorkerCpuSPerGiB = 0;
  double KworkerSPerGiB = 0;  // the kernel's worker threads, all of them
  double SyscallsPerKiB = -1; // of the reading threads; -1: not measurable
  double SwitchesPerKiB = 0;
  double GuiSwitchesPerKiB = 0, WorkerSwitchesPerKiB = 0;  // the component only
  std::uint64_t Bytes = 0;    // what was measured: all of it, or what came before the cap
};

// One feed into one reader's pseudo-terminal: the cost of the reading
// threads is measured from just before the feeder starts until End, which
// then stops the feeder.
class TFedRun {
 public:
  TFedRun(int master, const TFeed& feed, const std::vector<pid_t>& threads);
  double CapS() const { return Feeder.StartS() + Feed.CapS; }  // no reading after this
  void End();
  const TCost& Cost() const { return Costs; }
  // The figures of a run that took bytes from the feeder's start to last.
  TRxRun Figures(std::uint64_t bytes, double last) const;

  // For a reader on the GUI thread: runs its loop until got reaches the
  // feed's total, the check fails or the cap passes (a stream that stalls
  // for 5 s is an error). The bytes measured; last is the end of the
  // measurement when the cap cut it short.
  std::uint64_t Pump(TPump& pump, const std::uint64_t& got, const TStreamCheck& check, double& last);

 private:
  TFeed Feed;
  TCost Costs;
  TFeeder Feeder;
};

// The readers, each on a pseudo-terminal of its own with the same feed.
TRxRun RxPlain(const TFeed& feed, bool parmrk);  // poll + read, 64 KiB, on this thread
TRxRun RxComponent(const TFeed& feed);           // TPelComm32, OnReceiveData on the GUI thread
TRxRun RxComponentMarks(const TFeed& feed);      // its receive worker on a line that keeps marks
TRxRun RxQSerialPort(const TFeed& feed);         // readyRead + readAll on the GUI thread
TRxRun RxLibSerialPort(const TFeed& feed);       // sp_blocking_read_next, 64 KiB, on this thread
TRxRun RxAsio(const TFeed& feed);                // async_read_some, 64 KiB, io_context on this thread
bool HaveQSerialPort();
bool HaveLibSerialPort();
bool HaveAsio();

}  // namespace bench
