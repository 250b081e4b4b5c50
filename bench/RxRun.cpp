#include "RxRun.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Probe.h"

namespace bench {

TFedRun::TFedRun(int master, const TFeed& feed, const std::vector<pid_t>& threads)
    : Feed(feed), Feeder(master, feed.Total, feed.Chunk, feed.GapS) {
  Costs.Begin(threads);
  Feeder.Start();
}

void TFedRun::End() {
  Costs.End();
  Feeder.Stop();
  Feeder.Join();
}

TRxRun TFedRun::Figures(std::uint64_t bytes, double last) const {
  Require(bytes > 0, "reader took nothing");
  double gib = static_cast<double>(bytes) / GiB, kib = static_cast<double>(bytes) / 1024.0;
  TRxRun r;
  r.Bytes = bytes;
  r.MiBs = static_cast<double>(bytes) / MiB / (last - Feeder.StartS());
  // The feeder's share up to the end of the measurement is unknown once it
  // ran on; its whole time is the safe side to take off.
  r.CpuSPerGiB = (Costs.ProcessCpuS - Feeder.CpuS()) / gib;
  r.KworkerSPerGiB = Costs.KworkerS / gib;
  r.SyscallsPerKiB = Costs.Syscalls < 0 ? -1 : Costs.Syscalls / kib;
  r.SwitchesPerKiB = Costs.Switches / kib;
  return r;
}

std::uint64_t TFedRun::Pump(TPump& pump, const std::uint64_t& got, const TStreamCheck& check, double& last) {
  for (std::uint64_t seen = 0;; seen = got) {
    double left = CapS() - NowS();
    if (left <= 0) break;
    if (pump.Until([&] { return got >= Feed.Total || !check.Ok(); }, std::min(left, 5.0))) break;
    if (got == seen) throw std::runtime_error("receive stalled at " + std::to_string(got));
  }
  std::uint64_t bytes = got;
  if (got < Feed.Total) last = NowS();
  return bytes;
}

}  // namespace bench
