/*
 * Measures a set of pseudo-terminal ports read in parallel and reduces each run to one throughput
 * and one CPU figure. Both ways of reading keep the same order: make the terminals, open every
 * port, build the feeders, read the clocks, start the feeders, receive, and read the clocks again
 * before stopping the feeders. ManyThreads waits for blocking readers on threads, while
 * ManyComponent pumps the calling thread and counts bytes in callbacks.
 */
#include "RxMany.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Common.h"
#include "Probe.h"
#include "Stream.h"
#include "os/SerialDevice.h"

namespace bench {

namespace {

std::vector<std::unique_ptr<TPty>> MakePtys(int n) {
  std::vector<std::unique_ptr<TPty>> ptys;
  for (int i = 0; i < n; ++i) ptys.push_back(std::make_unique<TPty>());
  return ptys;
}

// The feeders of all ports, started together; their CPU is taken off.
struct TFeeders {
  std::vector<std::unique_ptr<TFeeder>> Of;
  // A feeder writes to its terminal's master, so the terminals must outlive it; both callers
  // declare ptys first, and locals are destroyed in reverse order.
  TFeeders(const std::vector<std::unique_ptr<TPty>>& ptys, const TManyFeed& feed) {
    for (const auto& p : ptys) Of.push_back(std::make_unique<TFeeder>(p->Master(), feed.Each, feed.Chunk, feed.GapS));
  }
  void Start() {
    for (auto& f : Of) f->Start();
  }
  // Every feeder is told to stop before the first join, so their endings overlap; CpuS is read
  // after the join, when that thread has finished.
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

// Zero bytes or seconds would divide by zero. 1 GiB in 2 s with 3 s of CPU gives 512 MiB/s and 3
// s/GiB.
TManyRun Figures(std::uint64_t bytes, double seconds, double cpuS) {
  Require(bytes > 0 && seconds > 0, "the ports took nothing");
  return TManyRun{static_cast<double>(bytes) / MiB / seconds, cpuS / (static_cast<double>(bytes) / GiB), bytes};
}

class TPlainReader final : public TPortReader {
 public:
  explicit TPlainReader(const std::string& slave) : Fd(OpenSlaveLikeComponent(slave, false, false)) {}
  ~TPlainReader() override { pelcomm::os::CloseCommDevice(Fd); }
  std::uint64_t Read(std::uint64_t total, double capS) override {
    std::vector<std::uint8_t> buffer(64 * 1024);
    TStreamCheck check;
    std::uint64_t got = 0;
    while (got < total && NowS() < capS) {
      pollfd pf{Fd, POLLIN, 0};
      // A timeout or a failed poll ends the read with a short count, not an exception. The cap is
      // tested only between waits, so the return can come up to about 5 s after it.
      if (::poll(&pf, 1, 5000) <= 0) break;
      ssize_t n = ::read(Fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) throw std::runtime_error("a plain port reader failed");
      if (!check.Feed(buffer.data(), static_cast<std::size_t>(n)))
        throw std::runtime_error("a plain port reader got a wrong byte");
      got += static_cast<std::uint64_t>(n);
    }
    return got;
  }

 private:
  int Fd;
};

}  // namespace

TManyRun ManyThreads(const TManyFeed& feed, const TOpenReader& open) {
  auto ptys = MakePtys(feed.Ports);
  std::vector<std::unique_ptr<TPortReader>> readers;
  for (const auto& p : ptys) readers.push_back(open(p->SlavePath()));
  TFeeders feeders(ptys, feed);
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  double cpu0 = ProcessCpuS(), t0 = NowS();
  // Read compares against NowS(), so the allowed length becomes a moment on that clock.
  const double cap = t0 + feed.CapS;
  feeders.Start();
  std::vector<std::thread> threads;
  for (auto& r : readers)
    threads.emplace_back([&, reader = r.get()] {
      // An exception leaving a thread's function would terminate the process, so it is logged and
      // flagged here and raised again after the joins.
      try {
        total += reader->Read(feed.Each, cap);
      } catch (const std::exception& e) {
        std::fprintf(Log, "  %s\n", e.what());
        failed = true;
      }
    });
  for (auto& t : threads) t.join();
  double t1 = NowS(), cpu1 = ProcessCpuS();
  double feederCpu = feeders.StopS();
  readers.clear();
  Require(!failed, "a port reader failed");
  return Figures(total, t1 - t0, cpu1 - cpu0 - feederCpu);
}

TManyRun ManyPlain(const TManyFeed& feed) {
  return ManyThreads(feed, [](const std::string& slave) { return std::make_unique<TPlainReader>(slave); });
}

TManyRun ManyComponent(const TManyFeed& feed) {
  auto ptys = MakePtys(feed.Ports);
  std::vector<std::unique_ptr<pelcomm::TPelComm32>> ports;
  std::vector<TStreamCheck> checks(static_cast<std::size_t>(feed.Ports));
  std::vector<std::uint64_t> got(static_cast<std::size_t>(feed.Ports), 0);
  std::uint64_t total = 0;
  int done = 0;
  TPump pump;
  for (int i = 0; i < feed.Ports; ++i) {
    auto port = std::make_unique<pelcomm::TPelComm32>();
    PrepareComponent(*port);
    const std::size_t at = static_cast<std::size_t>(i);
    port->OnReceiveData = [&, at](const void* buffer, std::uint16_t length) {
      checks[at].Feed(static_cast<const std::uint8_t*>(buffer), length);
      got[at] += length;
      total += length;
      // True once per port, on the block that crosses Each: with Each 1000, going from 900 to 1100
      // counts, and a later 1100 to 1150 does not.
      if (got[at] >= feed.Each && got[at] - length < feed.Each && ++done == feed.Ports) pump.Wake();
    };
    port->Device = ptys[at]->SlavePath();
    Require(port->OpenPort(), "OpenPort failed for port " + std::to_string(i + 1));
    ports.push_back(std::move(port));
  }
  TFeeders feeders(ptys, feed);
  double cpu0 = ProcessCpuS(), t0 = NowS();
  feeders.Start();
  // Waits in slices of at most 5 s; bytes on one port are enough to go on, and a slice that leaves
  // total unchanged is a stall.
  for (std::uint64_t seen = 0; done < feed.Ports; seen = total) {
    double left = t0 + feed.CapS - NowS();
    if (left <= 0) break;
    pump.Until([&] { return done == feed.Ports; }, std::min(left, 5.0));
    if (done < feed.Ports && total == seen)
      throw std::runtime_error(std::to_string(feed.Ports) + " ports stalled at " + std::to_string(total));
  }
  double t1 = NowS(), cpu1 = ProcessCpuS();
  double feederCpu = feeders.StopS();
  for (auto& p : ports) p->ClosePort();
  for (const TStreamCheck& c : checks) Require(c.Ok(), "a port delivered a wrong byte");
  return Figures(total, t1 - t0, cpu1 - cpu0 - feederCpu);
}

}  // namespace bench
