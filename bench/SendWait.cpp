// The wait inside SendData: the GUI thread's CPU time during one second of
// it, beside one second asleep in the event loop.
#include <vector>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"

using pelcomm::TPelComm32;

namespace bench {


void BenchSendWait(const TSizes& z, TReport& r) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  port.ReceDelay = 1000;
  Require(port.OpenPort(), "OpenPort failed");
  TDrainer drain(pty.Master(), 0);
  drain.Start();
  TPump pump;
  std::vector<double> cpu, wall, rawCpu;
  for (int i = 0; i < z.SendWaits; ++i) {
    double c0 = ThisThreadCpuS(), t0 = NowS();
    Require(port.SendData("\x02" "C\x03", 3), "SendData failed");
    cpu.push_back((ThisThreadCpuS() - c0) * 1000);
    wall.push_back((NowS() - t0) * 1000);
    // Baseline: the same second spent asleep in the event loop.
    c0 = ThisThreadCpuS();
    pump.For(1.0);
    rawCpu.push_back((ThisThreadCpuS() - c0) * 1000);
  }
  drain.Stop();
  drain.Join();
  port.ClosePort();
  r.Set("send_wait_cpu_ms", Median(cpu));
  r.Set("send_wait_wall_ms", Median(wall));
  r.Set("send_wait_raw_cpu_ms", Median(rawCpu));
}

}  // namespace bench
