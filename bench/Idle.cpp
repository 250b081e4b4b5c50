// An open, idle port: the workers' CPU time and wake-ups over a few seconds.
#include <unistd.h>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"

using pelcomm::TPelComm32;

namespace bench {


// Samples the two workers and the GUI thread, pumps events for z.IdleS seconds, samples again and
// reports the differences per second of measured time.
void BenchIdle(const TSizes& z, TReport& r) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  Require(port.OpenPort(), "OpenPort failed");
  TPump pump;
  // Work left over from the open runs here, ahead of the first samples.
  pump.For(0.1);
  auto before = SampleTasks({"pelcomm-rx", "pelcomm-tx"});
  Require(before.size() == 2, "worker threads not found by name");
  pid_t gui = static_cast<pid_t>(::gettid());
  TTaskSample gui0 = SampleTask(gui);
  double t0 = NowS();
  pump.For(z.IdleS);
  double seconds = NowS() - t0;
  TTaskSample gui1 = SampleTask(gui);
  double cpu = 0;
  long long switches = 0;
  for (const TTaskSample& b : before) {
    TTaskSample a = SampleTask(b.Tid);
    cpu += a.CpuS - b.CpuS;
    switches += a.Switches - b.Switches;
  }
  port.ClosePort();
  r.Set("idle_seconds", seconds);
  // 0.006 s of CPU over 3 s gives 2 ms per second, both workers added together.
  r.Set("idle_cpu_ms_per_s", cpu * 1000 / seconds);
  r.Set("idle_wakeups_per_s", static_cast<double>(switches) / seconds);
  r.Set("idle_gui_wakeups_per_s", static_cast<double>(gui1.Switches - gui0.Switches) / seconds);
}

}  // namespace bench
