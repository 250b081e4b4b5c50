// pelcomm_bench: the component's throughput, latency, stop time and CPU use
// over a pseudo-terminal, each figure beside a plain baseline and the peer
// libraries measured in the same run. Usage: pelcomm_bench [--quick]
//   [--out FILE.json] [--only rx,ports,paced,latency,close,tx,send,idle,backlog,telnet,remote,fleet,hostile,soak]
//   [--readers plain,component,...] [--feeds full,gapped,w2048] [--verbose]
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"

using namespace bench;

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--ports-child") {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication app(argc, argv);
    return PortsChild(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atof(argv[5]));
  }
  bool quick = false, verbose = false;
  std::string out = "results.json";
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--readers" && i + 1 < argc) {
      std::stringstream s(argv[++i]);
      for (std::string part; std::getline(s, part, ',');) ReaderFilter.push_back(part);
    } else if (a == "--feeds" && i + 1 < argc) {
      std::stringstream s(argv[++i]);
      for (std::string part; std::getline(s, part, ',');) FeedFilter.push_back(part);
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream s(argv[++i]);
      for (std::string part; std::getline(s, part, ',');) only.insert(part);
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--out FILE.json] [--only rx,ports,paced,latency,close,tx,send,idle,backlog,telnet,remote,fleet,hostile,soak] [--readers NAME,...] [--feeds full,gapped,w2048] [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  // The receive worker says "Time to Exit" on standard error at every close;
  // hundreds of closes would bury the table. Keep our own copy of it.
  if (!verbose) {
    int copy = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (copy >= 0 && null >= 0) {
      Log = ::fdopen(copy, "w");
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  std::setvbuf(Log, nullptr, _IONBF, 0);

  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QCoreApplication app(argc, argv);
  const TSizes& z = quick ? Quick : Full;
  TReport r;
  utsname u{};
  ::uname(&u);
  r.Set("mode", quick ? "quick" : "full");
  r.Set("cpu", CpuModel());
  r.Set("cores", static_cast<double>(std::thread::hardware_concurrency()));
  r.Set("kernel", std::string(u.release));

  struct TStep {
    const char* Name;
    void (*Run)(const TSizes&, TReport&);
  };
  const TStep steps[] = {{"rx", BenchRx},     {"ports", BenchPorts}, {"paced", BenchPaced}, {"latency", BenchLatency}, {"close", BenchClose},
                         {"tx", BenchTx},     {"send", BenchSendWait},   {"idle", BenchIdle},
                         {"backlog", BenchBacklog}, {"telnet", BenchTelnet}, {"remote", BenchRemote},
                         {"fleet", BenchFleet}, {"hostile", BenchHostile}, {"soak", BenchSoak}};
  double start = NowS();
  TMachineTicks ticks0 = MachineTicks();
  r.Set("machine_wakeup_us_before", WakeupUs(1000));
  try {
    for (const TStep& s : steps) {
      if (!only.empty() && !only.count(s.Name)) continue;
      double t0 = NowS();
      std::fprintf(Log, "%s ...\n", s.Name);
      s.Run(z, r);
      r.Set(std::string("seconds_") + s.Name, NowS() - t0);
    }
  } catch (const std::exception& e) {
    std::fprintf(Log, "benchmark failed: %s\n", e.what());
    return 1;
  }
  r.Set("machine_wakeup_us_after", WakeupUs(1000));
  r.Set("seconds_total", NowS() - start);
  TMachineTicks ticks1 = MachineTicks();
  if (ticks1.Total > ticks0.Total)
    r.Set("machine_steal_pct",
          100.0 * static_cast<double>(ticks1.Steal - ticks0.Steal) / static_cast<double>(ticks1.Total - ticks0.Total));
  r.Set("rss_mib", PeakRssMiB());

  DescribeRows(r);
  std::printf("\nPelComm32 over a pseudo-terminal, %s run: %s, %d cores, Linux %s\n\n", quick ? "quick" : "full",
              CpuModel().c_str(), static_cast<int>(r.Get("cores")), u.release);
  r.PrintTable(stdout);
  if (r.Has("machine_steal_pct") && r.Get("machine_steal_pct") >= 1.0)
    std::printf("\nthe hypervisor took %.1f%% of the machine during the run: absolute figures are low, ratios hold\n",
                r.Get("machine_steal_pct"));
  std::printf("\nbaselines: plain poll + read (64 KiB) / write loop on the same raw-mode slave\n");
  std::printf("thread wake-up on this machine: %.0f us before the run, %.0f us after\n",
              r.Get("machine_wakeup_us_before"), r.Get("machine_wakeup_us_after"));
  if (!r.WriteJson(out)) {
    std::fprintf(Log, "cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("figures written to %s\n", out.c_str());
  return 0;
}
