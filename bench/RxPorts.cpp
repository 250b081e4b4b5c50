// Sixteen ports at once in one process: the component, each port a
// TPelComm32 on the one GUI thread, beside one plain poll + read thread per
// port; every port with a feeder of its own, all started together.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"
#include "os/SerialDevice.h"

namespace bench {

namespace {

// Moves an equal share of the bytes through each of sixteen pseudo-terminals at once and measures
// total throughput and CPU time. A round runs the plain reader threads first and then the
// component's ports, each on fresh terminals with fresh feeders. CPU is taken for the whole
// process, so the feeders' own share is subtracted afterwards. The report gets the medians over
// the rounds.
constexpr int Ports = 16;

// Throughput is the sum over the ports; CPU is in seconds for each GiB received.
struct TPortsRun {
  double MiBs = 0, CpuSPerGiB = 0;
};

// The feeders of all ports, started together; their CPU is taken off.
struct TFeeders {
  std::vector<std::unique_ptr<TFeeder>> Of;
  TFeeders(const std::vector<std::unique_ptr<TPty>>& ptys, std::uint64_t each) {
    for (const auto& p : ptys) Of.push_back(std::make_unique<TFeeder>(p->Master(), each));
  }
  void Start() {
    for (auto& f : Of) f->Start();
  }
  // Asks all feeders to stop before joining the first, so that they wind down together. Each
  // feeder's CPU time is read after its join, when it can no longer grow.
  double StopS() {
    double cpu = 0;
    for (auto& f : Of) f->Stop();
    for (auto& f : Of) {
      f->Join();
      cpu += f->CpuS();
    }
    return cpu;
  }
};

std::vector<std::unique_ptr<TPty>> MakePtys() {
  std::vector<std::unique_ptr<TPty>> ptys;
  for (int i = 0; i < Ports; ++i) ptys.push_back(std::make_unique<TPty>());
  return ptys;
}

// Refuses an empty run, which would divide by zero. For example, 512 MiB in 2 s with 1 s of CPU
// gives 256 MiB/s and 2 s/GiB.
TPortsRun Figures(std::uint64_t bytes, double seconds, double cpuS) {
  Require(bytes > 0 && seconds > 0, "the ports took nothing");
  return TPortsRun{static_cast<double>(bytes) / MiB / seconds, cpuS / (static_cast<double>(bytes) / GiB)};
}

TPortsRun PlainPorts(std::uint64_t each, double capS) {
  auto ptys = MakePtys();
  std::vector<int> fds;
  for (const auto& p : ptys) fds.push_back(OpenSlaveLikeComponent(p->SlavePath(), false, false));
  TFeeders feeders(ptys, each);
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  // Taken before the feeders start, so their work falls inside the measured span and can be
  // subtracted from it.
  double cpu0 = ProcessCpuS(), t0 = NowS();
  const double cap = t0 + capS;
  feeders.Start();
  std::vector<std::thread> readers;
  // Each thread copies its descriptor, since the loop variable is gone by the time it runs. The
  // rest is shared by reference and outlives the threads because they are joined below.
  for (int fd : fds)
    readers.emplace_back([&, fd] {
      std::vector<std::uint8_t> buffer(64 * 1024);
      TStreamCheck check;
      std::uint64_t got = 0;
      while (got < each && NowS() < cap) {
        pollfd pf{fd, POLLIN, 0};
        // Silence ends this reader without setting failed; the bytes it already has still count.
        if (::poll(&pf, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || !check.Feed(buffer.data(), static_cast<std::size_t>(n))) {
          failed = true;
          break;
        }
        got += static_cast<std::uint64_t>(n);
      }
      // Added once at the end, so the readers do not contend for the counter while being timed.
      total += got;
    });
  for (auto& t : readers) t.join();
  double t1 = NowS(), cpu1 = ProcessCpuS();
  double feederCpu = feeders.StopS();
  for (int fd : fds) pelcomm::os::CloseCommDevice(fd);
  Require(!failed, "a plain port reader failed");
  return Figures(total, t1 - t0, cpu1 - cpu0 - feederCpu);
}

TPortsRun ComponentPorts(std::uint64_t each, double capS) {
  auto ptys = MakePtys();
  std::vector<std::unique_ptr<pelcomm::TPelComm32>> ports;
  // One check for each port, as every feeder sends a stream of its own.
  std::vector<TStreamCheck> checks(Ports);
  std::vector<std::uint64_t> got(Ports, 0);
  std::uint64_t total = 0;
  int done = 0;
  TPump pump;
  for (int i = 0; i < Ports; ++i) {
    auto port = std::make_unique<pelcomm::TPelComm32>();
    PrepareComponent(*port);
    port->OnReceiveData = [&, i](const void* buffer, std::uint16_t length) {
      checks[i].Feed(static_cast<const std::uint8_t*>(buffer), length);
      got[i] += length;
      total += length;
      // Counts a port once, on the block that crosses its share. With a share of 1000, going from
      // 900 to 1100 counts; going on to 1200 does not, because 1100 was already past it.
      if (got[i] >= each && got[i] - length < each && ++done == Ports) pump.Wake();
    };
    port->Device = ptys[i]->SlavePath();
    Require(port->OpenPort(), "OpenPort failed for port " + std::to_string(i + 1));
    ports.push_back(std::move(port));
  }
  TFeeders feeders(ptys, each);
  double cpu0 = ProcessCpuS(), t0 = NowS();
  feeders.Start();
  // Each turn waits up to five seconds and compares the total with that of the turn before.
  // Progress on one port is enough to go on; none at all is a stall. Reaching the cap ends the
  // loop with what has arrived.
  for (std::uint64_t seen = 0; done < Ports; seen = total) {
    double left = t0 + capS - NowS();
    if (left <= 0) break;
    pump.Until([&] { return done == Ports; }, std::min(left, 5.0));
    if (done < Ports && total == seen) throw std::runtime_error("sixteen ports stalled at " + std::to_string(total));
  }
  double t1 = NowS(), cpu1 = ProcessCpuS();
  double feederCpu = feeders.StopS();
  // Closed while the counters and checks the handlers refer to still exist.
  for (auto& p : ports) p->ClosePort();
  for (const TStreamCheck& c : checks) Require(c.Ok(), "a port delivered a wrong byte");
  return Figures(total, t1 - t0, cpu1 - cpu0 - feederCpu);
}

}  // namespace

void BenchPorts(const TSizes& z, TReport& r) {
  // Whole division: 1 GiB over 16 ports is 64 MiB each.
  const std::uint64_t each = z.RxBytes / Ports;
  std::vector<double> plain, mine, ratio, plainCpu, mineCpu;
  for (int i = 0; i < z.RxRounds; ++i) {
    TPortsRun p = PlainPorts(each, z.RxCapS * 2);
    TPortsRun c = ComponentPorts(each, z.RxCapS * 2);
    std::fprintf(Log, "  %d ports round %d: plain %.0f MiB/s %.1f s/GiB; component %.0f MiB/s %.1f s/GiB\n", Ports,
                 i + 1, p.MiBs, p.CpuSPerGiB, c.MiBs, c.CpuSPerGiB);
    plain.push_back(p.MiBs);
    mine.push_back(c.MiBs);
    // Formed within the round, so a change in the machine's speed between rounds touches both
    // sides; the report takes the median of these ratios.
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
}

}  // namespace bench
