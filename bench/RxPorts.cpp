// Many ports at once in one process: sixteen at full speed, the component
// (each port a TPelComm32 on the one GUI thread) beside one plain poll +
// read thread per port; and 64 of each in processes of their own, for the
// peak memory of each way.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "Children.h"
#include "Figures.h"
#include "Probe.h"
#include "RxMany.h"

namespace bench {

namespace {

constexpr int Ports = 16;
constexpr int ManyPorts = 64;

struct TChildRun {
  TManyRun Run;
  double RssMiB = 0;
};

// This program again, as `--ports-child KIND PORTS EACH CAP`: a process
// of its own, so its peak resident size is that run's alone.
TChildRun InChild(const char* kind, int ports, std::uint64_t each, double capS) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  Require(n > 0, "cannot find the benchmark's own program");
  self[n] = 0;
  TChild child = Spawn({self, "--ports-child", kind, std::to_string(ports), std::to_string(each), std::to_string(capS)},
                       true);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(child.Out, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(child.Out);
  const int status = WaitFor(child.Pid);
  TChildRun r;
  double bytes = 0;
  Require(status == 0 &&
              std::sscanf(text.c_str(), "%lf %lf %lf %lf", &r.Run.MiBs, &r.Run.CpuSPerGiB, &bytes, &r.RssMiB) == 4,
          std::string(kind) + " ports' child failed");
  r.Run.Bytes = static_cast<std::uint64_t>(bytes);
  return r;
}

}  // namespace

int PortsChild(const std::string& kind, int ports, std::uint64_t each, double capS) {
  const TManyFeed feed{ports, each, 64 * 1024, 0, capS};
  try {
    TManyRun run = kind == "component" ? ManyComponent(feed) : ManyPlain(feed);
    std::printf("%.6f %.6f %.0f %.3f\n", run.MiBs, run.CpuSPerGiB, static_cast<double>(run.Bytes), PeakRssMiB());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(Log, "%d ports (%s): %s\n", ports, kind.c_str(), e.what());
    return 1;
  }
}

void BenchPorts(const TSizes& z, TReport& r) {
  const TManyFeed sixteen{Ports, z.RxBytes / Ports, 64 * 1024, 0, z.RxCapS * 2};
  std::vector<double> plain, mine, ratio, plainCpu, mineCpu;
  for (int i = 0; i < z.RxRounds; ++i) {
    TManyRun p = ManyPlain(sixteen);
    TManyRun c = ManyComponent(sixteen);
    std::fprintf(Log, "  %d ports round %d: plain %.0f MiB/s %.1f s/GiB; component %.0f MiB/s %.1f s/GiB\n", Ports,
                 i + 1, p.MiBs, p.CpuSPerGiB, c.MiBs, c.CpuSPerGiB);
    plain.push_back(p.MiBs);
    mine.push_back(c.MiBs);
    ratio.push_back(c.MiBs / p.MiBs);
    plainCpu.push_back(p.CpuSPerGiB);
    mineCpu.push_back(c.CpuSPerGiB);
  }
  r.Set("rx_16_ports_mib_s", Median(mine));
  r.Set("rx_16_ports_raw_mib_s", Median(plain));
  r.Set("rx_16_ports_ratio", Median(ratio));
  r.Set("rx_16_ports_cpu_s_per_gib", Median(mineCpu));
  r.Set("rx_16_ports_raw_cpu_s_per_gib", Median(plainCpu));
  // Against one port of the same run, where the receive figures were taken.
  if (r.Has("rx_cpu_s_per_gib") && r.Get("rx_cpu_s_per_gib") > 0)
    r.Set("rx_16_ports_cpu_ratio", Median(mineCpu) / r.Get("rx_cpu_s_per_gib"));

  // 64 ports, each way in a process of its own, in turn.
  std::vector<double> rss, rawRss, rssRatio, speed, rawSpeed;
  for (int i = 0; i < z.RxRounds; ++i) {
    TChildRun p = InChild("plain", ManyPorts, z.RxBytes / ManyPorts, z.RxCapS * 2);
    TChildRun c = InChild("component", ManyPorts, z.RxBytes / ManyPorts, z.RxCapS * 2);
    std::fprintf(Log, "  %d ports round %d: plain %.0f MiB/s peak %.1f MiB; component %.0f MiB/s peak %.1f MiB\n",
                 ManyPorts, i + 1, p.Run.MiBs, p.RssMiB, c.Run.MiBs, c.RssMiB);
    rss.push_back(c.RssMiB);
    rawRss.push_back(p.RssMiB);
    rssRatio.push_back(c.RssMiB / p.RssMiB);
    speed.push_back(c.Run.MiBs);
    rawSpeed.push_back(p.Run.MiBs);
  }
  r.Set("rx_64_ports_rss_mib", Median(rss));
  r.Set("rx_64_ports_raw_rss_mib", Median(rawRss));
  r.Set("rx_64_ports_rss_ratio", Median(rssRatio));
  r.Set("rx_64_ports_mib_s", Median(speed));
  r.Set("rx_64_ports_raw_mib_s", Median(rawSpeed));
  std::vector<double> speedRatio;
  for (std::size_t i = 0; i < speed.size(); ++i) speedRatio.push_back(speed[i] / rawSpeed[i]);
  r.Set("rx_64_ports_ratio", Median(speedRatio));
}

}  // namespace bench
