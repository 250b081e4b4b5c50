#include "RxRun.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Probe.h"

namespace bench {

TRxRun Figures(std::uint64_t bytes, double last, const TFeeder& feeder, const TCost& cost) {
  Require(bytes > 0, "reader took nothing");
  double gib = static_cast<double>(bytes) / GiB, kib = static_cast<double>(bytes) / 1024.0;
  TRxRun r;
  r.Bytes = bytes;
  r.MiBs = static_cast<double>(bytes) / MiB / (last - feeder.StartS());
  // The feeder's share up to the end of the measurement is unknown once it
  // ran on; its whole time is the safe side to take off.
  r.CpuSPerGiB = (cost.ProcessCpuS - feeder.CpuS()) / gib;
  r.KworkerSPerGiB = cost.KworkerS / gib;
  r.SyscallsPerKiB = cost.Syscalls < 0 ? -1 : cost.Syscalls / kib;
  r.SwitchesPerKiB = cost.Switches / kib;
  return r;
}

void PumpUntil(TPump& pump, const std::uint64_t& got, std::uint64_t total, const TStreamCheck& check, double cap) {
  for (std::uint64_t seen = 0;; seen = got) {
    double left = cap - NowS();
    if (left <= 0) return;
    if (pump.Until([&] { return got >= total || !check.Ok(); }, std::min(left, 5.0))) return;
    if (got == seen) throw std::runtime_error("receive stalled at " + std::to_string(got));
  }
}

}  // namespace bench
