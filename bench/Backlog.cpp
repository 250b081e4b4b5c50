// A handler slower than its line: 1 ms a block while the line goes as fast
// as the pseudo-terminal takes it. How far the line gets ahead of the
// handler, and how much the process grows meanwhile.
#include <algorithm>
#include <thread>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"
#include "os/HiddenWindow.h"

using pelcomm::TPelComm32;

namespace bench {

void BenchBacklog(const TSizes& z, TReport& r) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  TPump pump;
  TStreamCheck check;
  TFeeder feeder(pty.Master(), z.SlowHandlerBytes);
  std::uint64_t got = 0, ahead = 0;
  const double resident0 = ResidentMiB();
  double residentMax = resident0;
  std::size_t blocks = 0;
  port.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    check.Feed(static_cast<const std::uint8_t*>(buffer), length);
    got += length;
    if (std::uint64_t written = feeder.Written(); written > got) ahead = std::max(ahead, written - got);
    if (++blocks % 64 == 0) residentMax = std::max(residentMax, ResidentMiB());
    if (got >= z.SlowHandlerBytes) pump.Wake();
  };
  Require(port.OpenPort(), "OpenPort failed");
  double t0 = NowS();
  feeder.Start();
  pump.Until([&] { return got >= z.SlowHandlerBytes; }, static_cast<double>(z.SlowHandlerBytes) / MiB + 30);
  double took = NowS() - t0;
  feeder.Stop();
  feeder.Join();
  port.ClosePort();
  Require(check.Ok() && got == z.SlowHandlerBytes, "the slow handler's stream arrived wrong");
  r.Set("rx_slow_bytes", static_cast<double>(got));
  r.Set("rx_slow_mib_s", static_cast<double>(got) / MiB / took);
  r.Set("rx_slow_ahead_peak_mib", static_cast<double>(ahead) / MiB);
  r.Set("rx_slow_rss_growth_mib", residentMax - resident0);
  r.Set("rx_backlog_bound_mib", static_cast<double>(pelcomm::os::WindowBacklogBytes) / MiB);
  std::fprintf(Log, "  slow handler: %.1f MiB/s, line ahead by %.2f MiB at most, RSS +%.1f MiB\n",
               r.Get("rx_slow_mib_s"), r.Get("rx_slow_ahead_peak_mib"), r.Get("rx_slow_rss_growth_mib"));
}

}  // namespace bench
