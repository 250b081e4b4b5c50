// Receive latency: from the write of a short burst to its handler, less
// the read interval, and from the write of a full block followed by
// silence to its handler; each beside a plain reader and one that hands
// its block to the GUI thread as the component must.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"
#include "os/SerialDevice.h"

using pelcomm::TPelComm32;

namespace bench {

namespace {


constexpr char Burst[] = "\x02" "ABC\x03";

// A short burst ends its block by the read interval; a block's worth of
// bytes ends it at once, and is followed by enough silence that each one
// comes alone, as a reply to a command would.
struct TBurst {
  std::size_t Size;
  double Spacing;  // from one write to the next
  double Less;     // taken off each figure: the read interval, or nothing
};
constexpr TBurst Short{5, 0.300, Interval};
constexpr TBurst FullBlock{pelcomm::ReadBufferSize, 0.050, 0};

void WriteBurst(int master, const TBurst& b) {
  const void* data = b.Size == Short.Size ? static_cast<const void*>(Burst) : TPattern::Data();
  Require(::write(master, data, b.Size) == static_cast<ssize_t>(b.Size), "burst write failed");
}

// A plain reader's block ends after the read interval's silence seen by
// poll, or once it holds a full block.
std::size_t ReadBlock(int fd, const TBurst& b, std::uint8_t* buffer, std::size_t size) {
  pollfd pf{fd, POLLIN, 0};
  if (::poll(&pf, 1, 5000) <= 0) return 0;
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n > 0) got += static_cast<std::size_t>(n);
    if (got >= b.Size && b.Less == 0) break;
    pf.revents = 0;
    if (::poll(&pf, 1, pelcomm::ReadIntervalTimeout) == 0) break;
  }
  return got;
}

std::vector<double> LatencyComponent(int bursts, const TBurst& b) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  TPump pump;
  double handled = 0;
  std::size_t bytes = 0;
  port.OnReceiveData = [&](const void*, std::uint16_t length) {
    handled = NowS();
    bytes = length;
    pump.Wake();
  };
  Require(port.OpenPort(), "OpenPort failed");
  pump.For(0.05);
  std::vector<double> out;
  double next = NowS();
  for (int i = 0; i < bursts; ++i) {
    pump.Until([&] { return NowS() >= next; }, next - NowS() + 0.01);
    handled = 0;
    double written = NowS();
    WriteBurst(pty.Master(), b);
    Require(pump.Until([&] { return handled != 0; }, 2.0), "burst not delivered");
    Require(bytes == b.Size, "burst came in " + std::to_string(bytes) + " bytes");
    out.push_back((handled - written - b.Less) * 1000);
    next = written + b.Spacing;
  }
  port.ClosePort();
  return out;
}

// A plain reader thread.
std::vector<double> LatencyRaw(int bursts, const TBurst& b) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), false, false);
  std::mutex m;
  std::condition_variable cv;
  std::vector<double> ends;
  std::thread reader([&] {
    std::uint8_t buffer[64 * 1024];
    for (int i = 0; i < bursts; ++i) {
      std::size_t got = ReadBlock(fd, b, buffer, sizeof buffer);
      if (got == 0) break;
      double end = NowS();
      std::lock_guard<std::mutex> g(m);
      ends.push_back(got == b.Size ? end : -1);
      cv.notify_all();
    }
  });
  std::vector<double> out;
  double next = NowS() + 0.05;
  for (int i = 0; i < bursts; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - NowS())));
    double written = NowS();
    WriteBurst(pty.Master(), b);
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(2), [&] { return ends.size() > out.size(); })) break;
    if (ends.back() < 0) break;
    out.push_back((ends.back() - written - b.Less) * 1000);
    next = written + b.Spacing;
  }
  reader.join();
  pelcomm::os::CloseCommDevice(fd);
  Require(static_cast<int>(out.size()) == bursts, "raw reader missed a burst");
  return out;
}

// The plain reader again, handing each block to the GUI thread the way the
// component does (an eventfd the event loop watches): what the hop to the
// GUI thread costs on this machine, without any of the component.
std::vector<double> LatencyHandoff(int bursts, const TBurst& b) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), false, false);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  TPump pump;
  double handled = 0;
  QSocketNotifier notifier(wake, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    std::uint64_t v;
    if (::read(wake, &v, sizeof v) == sizeof v) {
      handled = NowS();
      pump.Wake();
    }
  });
  std::thread reader([&] {
    std::uint8_t buffer[64 * 1024];
    for (int i = 0; i < bursts; ++i) {
      if (ReadBlock(fd, b, buffer, sizeof buffer) == 0) break;
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
  });
  std::vector<double> out;
  double next = NowS() + 0.05;
  for (int i = 0; i < bursts; ++i) {
    pump.Until([&] { return NowS() >= next; }, next - NowS() + 0.01);
    handled = 0;
    double written = NowS();
    WriteBurst(pty.Master(), b);
    if (!pump.Until([&] { return handled != 0; }, 2.0)) break;
    out.push_back((handled - written - b.Less) * 1000);
    next = written + b.Spacing;
  }
  reader.join();
  ::close(wake);
  pelcomm::os::CloseCommDevice(fd);
  Require(static_cast<int>(out.size()) == bursts, "hand-over reader missed a burst");
  return out;
}

}  // namespace

void BenchLatency(const TSizes& z, TReport& r) {
  auto show = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::fprintf(Log, "  %s ms:", name);
    for (double x : v) std::fprintf(Log, " %.2f", x);
    std::fprintf(Log, "\n");
  };
  std::vector<double> comp = LatencyComponent(z.Bursts, Short);
  std::vector<double> raw = LatencyRaw(z.BaselineBursts, Short);
  std::vector<double> handoff = LatencyHandoff(z.BaselineBursts, Short);
  show("component", comp);
  show("raw", raw);
  show("raw + GUI hand-over", handoff);
  r.Set("rx_latency_bursts", z.Bursts);
  r.Set("rx_latency_baseline_bursts", z.BaselineBursts);
  SetMedianAndTail(r, "rx_latency_ms", comp);
  SetMedianAndTail(r, "rx_latency_raw_ms", raw);
  SetMedianAndTail(r, "rx_latency_handoff_ms", handoff);
  r.Set("rx_latency_over_raw_ms_p50", Percentile(comp, 0.5) - Percentile(raw, 0.5));
  r.Set("rx_latency_over_raw_ms_p99", Percentile(comp, 0.99) - Percentile(raw, 0.99));

  std::vector<double> full = LatencyComponent(z.Bursts, FullBlock);
  std::vector<double> fullRaw = LatencyRaw(z.BaselineBursts, FullBlock);
  std::vector<double> fullHandoff = LatencyHandoff(z.BaselineBursts, FullBlock);
  show("full block, component", full);
  show("full block, raw", fullRaw);
  show("full block, raw + GUI hand-over", fullHandoff);
  SetMedianAndTail(r, "rx_latency_full_block_ms", full);
  SetMedianAndTail(r, "rx_latency_full_block_raw_ms", fullRaw);
  SetMedianAndTail(r, "rx_latency_full_block_handoff_ms", fullHandoff);
}

}  // namespace bench
