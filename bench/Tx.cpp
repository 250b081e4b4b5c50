// Transmit throughput: SendData with ReceDelay 0 beside a plain write loop.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"
#include "WriteThread.h"
#include "os/SerialDevice.h"

using pelcomm::TPelComm32;

namespace bench {

namespace {


constexpr std::size_t TxBlock = 2048;
// The transmit queue refuses past its budget. What is sent and not yet
// drained is kept under three quarters of it: at that the sender waits
// until half is left, which is still 8 MiB for the worker to write, so the
// worker never runs dry and the figure is the one an unbounded queue gave.
constexpr std::uint64_t TxAhead = pelcomm::WriteQueueBytes / 4 * 3, TxResume = pelcomm::WriteQueueBytes / 2;

struct TTxRun {
  double MiBs, CpuSPerGiB, QueuedMiB;
  std::uint64_t Bytes;
};

// Waits until the drain has all that was sent or the cap passes; returns
// the time the measurement ends.
double AwaitDrained(const TDrainer& drain, std::uint64_t sent, double cap) {
  while (drain.Received() < sent && NowS() < cap) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return NowS();
}

TTxRun TxComponent(std::uint64_t total, double capS) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  port.ReceDelay = 0;
  Require(port.OpenPort(), "OpenPort failed");
  TDrainer drain(pty.Master(), total);
  drain.Start();
  const std::uint8_t* p = TPattern::Data();
  std::size_t index = 0;
  double cpu0 = ProcessCpuS(), t0 = NowS();
  double queuedMax = 0;
  int held = 0;  // times the sender waited for the drain
  for (std::uint64_t sent = 0; sent < total; sent += TxBlock) {
    if (sent - drain.Received() >= TxAhead) {
      ++held;
      while (sent - drain.Received() > TxResume && NowS() < t0 + capS)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (sent - drain.Received() > TxResume) break;  // the cap: measured over what went
    }
    Require(port.SendData(p + index, TxBlock), "SendData failed");
    index = (index + TxBlock) % TPattern::Period;
    if ((sent & ((1u << 22) - 1)) == 0)
      queuedMax = std::max(queuedMax, static_cast<double>(sent - drain.Received()) / MiB);
  }
  // The blocks are all queued by now; the worker is still writing them.
  double end = AwaitDrained(drain, total, t0 + capS);
  std::fprintf(Log, "  tx: the sender waited for the drain %d times\n", held);
  std::uint64_t bytes = drain.Received();
  double cpu1 = ProcessCpuS();
  drain.Stop();
  drain.Join();
  port.ClosePort();
  Require(drain.Ok() && bytes > 0, "transmitted stream arrived wrong");
  return {static_cast<double>(bytes) / MiB / (end - t0),
          (cpu1 - cpu0 - drain.CpuS()) / (static_cast<double>(bytes) / GiB), queuedMax, bytes};
}

TTxRun TxRaw(std::uint64_t total, double capS) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), true, true);
  TDrainer drain(pty.Master(), total);
  drain.Start();
  const std::uint8_t* p = TPattern::Data();
  std::size_t index = 0;
  double cpu0 = ProcessCpuS(), t0 = NowS();
  std::uint64_t sent = 0;
  for (; sent < total && NowS() < t0 + capS; sent += TxBlock) {
    for (std::size_t done = 0; done < TxBlock;) {
      ssize_t n = ::write(fd, p + index + done, TxBlock - done);
      if (n < 0 && errno == EINTR) continue;
      Require(n > 0, "raw write failed");
      done += static_cast<std::size_t>(n);
    }
    index = (index + TxBlock) % TPattern::Period;
  }
  double end = AwaitDrained(drain, sent, t0 + capS + 1.0);
  std::uint64_t bytes = drain.Received();
  double cpu1 = ProcessCpuS();
  drain.Stop();
  drain.Join();
  pelcomm::os::CloseCommDevice(fd);
  Require(drain.Ok() && bytes > 0, "raw stream arrived wrong");
  return {static_cast<double>(bytes) / MiB / (end - t0),
          (cpu1 - cpu0 - drain.CpuS()) / (static_cast<double>(bytes) / GiB), 0, bytes};
}

}  // namespace

void BenchTx(const TSizes& z, TReport& r) {
  std::vector<double> comp, compCpu, raw, rawCpu, queued, ratio;
  double least = static_cast<double>(z.TxBytes);
  for (int i = 0; i < z.TxRounds; ++i) {
    TTxRun b = TxRaw(z.TxBytes, z.TxCapS);
    TTxRun c = TxComponent(z.TxBytes, z.TxCapS);
    least = std::min({least, static_cast<double>(b.Bytes), static_cast<double>(c.Bytes)});
    raw.push_back(b.MiBs);
    rawCpu.push_back(b.CpuSPerGiB);
    comp.push_back(c.MiBs);
    compCpu.push_back(c.CpuSPerGiB);
    queued.push_back(c.QueuedMiB);
    ratio.push_back(c.MiBs / b.MiBs);
    std::fprintf(Log, "  tx round %d: MiB/s component %.0f, raw %.0f; CPU s/GiB %.1f, %.1f\n", i + 1, c.MiBs,
                 b.MiBs, c.CpuSPerGiB, b.CpuSPerGiB);
  }
  r.Set("tx_bytes", static_cast<double>(z.TxBytes));
  r.Set("tx_bytes_least_measured", least);
  r.Set("tx_mib_s", Median(comp));
  r.Set("tx_raw_mib_s", Median(raw));
  r.Set("tx_ratio", Median(ratio));
  r.Set("tx_cpu_s_per_gib", Median(compCpu));
  r.Set("tx_raw_cpu_s_per_gib", Median(rawCpu));
  r.Set("tx_queued_max_mib", *std::max_element(queued.begin(), queued.end()));
}

}  // namespace bench
