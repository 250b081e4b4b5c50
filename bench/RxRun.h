#pragma once
// One reader taking one stream: what is fed, what it cost, and the readers
// measured side by side.
#include <cstddef>
#include <cstdint>
#include <functional>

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

// The figures of a run that took bytes from the feeder's start to last.
TRxRun Figures(std::uint64_t bytes, double last, const TFeeder& feeder, const TCost& cost);

// Runs the GUI thread's loop until got reaches total, the check fails or
// the cap passes; a stream that stalls for 5 s is an error.
void PumpUntil(TPump& pump, const std::uint64_t& got, std::uint64_t total, const TStreamCheck& check, double cap);

// The readers, each on a pseudo-terminal of its own with the same feed.
TRxRun RxPlain(const TFeed& feed, bool parmrk);  // poll + read, 64 KiB, on this thread
TRxRun RxComponent(const TFeed& feed);           // TPelComm32, OnReceiveData on the GUI thread
TRxRun RxComponentMarks(const TFeed& feed);      // its receive worker on a line that keeps marks
TRxRun RxQSerialPort(const TFeed& feed);         // readyRead + readAll on the GUI thread
TRxRun RxLibSerialPort(const TFeed& feed);       // sp_blocking_read_next, 64 KiB, on this thread
bool HaveQSerialPort();
bool HaveLibSerialPort();

}  // namespace bench
