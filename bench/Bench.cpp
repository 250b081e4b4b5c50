// pelcomm_bench: the component's throughput, latency, stop time and CPU use
// over a pseudo-terminal, each figure beside a plain baseline measured in
// the same run. Usage: pelcomm_bench [--quick] [--out FILE.json]
//                                    [--only rx,latency,close,tx,send,idle] [--verbose]
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PelComm32.h"
#include "Probe.h"
#include "Report.h"
#include "Stream.h"

using namespace bench;
using pelcomm::TPelComm32;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr double GiB = 1024.0 * MiB;
// The silence that ends a block, in seconds. The latency runs subtract it, leaving what is added
// on top.
constexpr double Interval = pelcomm::ReadIntervalTimeout / 1000.0;

std::FILE* Log = stderr;  // the real standard error; fd 2 itself is muted

struct TSizes {
  std::uint64_t RxBytes, TxBytes;
  // A stream stops early at its cap, so a slow or busy machine still ends
  // in time; its figure is then over what did arrive.
  double RxCapS, TxCapS;
  int RxRounds, TxRounds, Bursts, CloseCycles, StreamingCloseCycles, OpenCloseCycles, SendWaits;
  double IdleS;
};
// Values follow the order of the fields in TSizes. The shifts are done in 32-bit unsigned: 256u <<
// 20 is 268435456 bytes, but 4096u << 20 would wrap to 0.
constexpr TSizes Full{256u << 20, 64u << 20, 8.0, 4.0, 3, 3, 40, 100, 50, 200, 3, 5.0};
constexpr TSizes Quick{32u << 20, 16u << 20, 2.0, 1.5, 1, 1, 8, 20, 10, 40, 1, 1.0};

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

// The GUI thread's event loop, run until a condition holds or time is up;
// Wake() ends the wait early from a handler.
class TPump {
 public:
  // The condition is tested before the first wait and after each exit from the loop, not in
  // between. A handler that makes it true has to call Wake(), or the wait lasts until the timer
  // fires. A condition met just at the deadline still counts, as it is tested before the time.
  bool Until(const std::function<bool()>& done, double timeoutS) {
    double end = NowS() + timeoutS;
    while (!done()) {
      double left = end - NowS();
      if (left <= 0) return false;
      QEventLoop loop;
      Current = &loop;
      // Rounded up, so that 0.4 ms left waits 1 ms rather than spinning at 0. The loop is the
      // timer's context object, so after an early exit the timer goes with it and cannot end a
      // later wait.
      QTimer::singleShot(static_cast<int>(std::ceil(left * 1000)), Qt::PreciseTimer, &loop, &QEventLoop::quit);
      loop.exec();
      // Cleared before the loop is destroyed, so a Wake() between waits does nothing.
      Current = nullptr;
    }
    return true;
  }
  // A Wake() during this wait only ends the inner loop; Until starts another for the time left.
  void For(double seconds) {
    Until([] { return false; }, seconds);
  }
  void Wake() {
    if (Current) Current->quit();
  }

 private:
  // A plain pointer without a lock: Wake() belongs on the thread that runs Until.
  QEventLoop* Current = nullptr;
};

// A pseudo-terminal does not pace its bytes to the baud rate, so 9600 sets no limit on the
// throughput measured.
void PrepareComponent(TPelComm32& port) {
  port.CommPort = pelcomm::TvCommPort::Com1;
  port.BaudRate = pelcomm::TvBaudRate::___9600;
  port.DataBits = pelcomm::TvDataBits::_8;
  port.Parity = pelcomm::TvParity::None;
  port.StopBits = pelcomm::TvStopBits::_1;
}

// The exception leaves the benchmark and is caught in main, which prints the text and returns 1.
void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Needs an open port, whose worker carries the name. 0 means no such thread was found.
pid_t WorkerTid(const char* name) {
  auto tasks = SampleTasks({name});
  return tasks.empty() ? 0 : tasks.front().Tid;
}

// ---- receive throughput ----

struct TRxRun {
  // CPU seconds are scaled to one GiB so runs of different length compare: 0.5 s spent on 256 MiB
  // reads as 2.0. The raw runs leave the GUI and worker shares at 0.
  double MiBs, CpuSPerGiB, GuiCpuSPerGiB, WorkerCpuSPerGiB;
  std::uint64_t Bytes;  // what was measured: all of it, or what came before the cap
};

// The handler runs inside pump's event loop on this thread, so got, last and check need no lock.
// The CPU counters are read before the feeder exists, which puts its whole time inside the process
// figure and lets it be taken off again.
TRxRun RxComponent(std::uint64_t total, double capS) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  TPump pump;
  TStreamCheck check;
  std::uint64_t got = 0;
  double last = 0;
  port.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    check.Feed(static_cast<const std::uint8_t*>(buffer), length);
    got += length;
    if (got >= total) {
      // Taken in the handler at the last byte, so leaving the event loop is not part of the time.
      last = NowS();
      pump.Wake();
    }
  };
  Require(port.OpenPort(), "OpenPort failed");
  pid_t rx = WorkerTid("pelcomm-rx");
  double rx0 = ThreadCpuS(rx), gui0 = ThisThreadCpuS(), cpu0 = ProcessCpuS();
  TFeeder feeder(pty.Master(), total);
  feeder.Start();
  const double cap = feeder.StartS() + capS;
  // Ends at the last byte or at the cap; a stream that stalls is an error.
  for (std::uint64_t seen = 0;; seen = got) {
    // Waits in slices of at most 5 s: a cap of 8 s gives one of 5 and one of 3. A slice that
    // brings no byte at all is a stall, while a slow stream goes on to the cap.
    double left = cap - NowS();
    if (left <= 0) break;
    if (pump.Until([&] { return got >= total || !check.Ok(); }, std::min(left, 5.0))) break;
    if (got == seen) throw std::runtime_error("receive stalled at " + std::to_string(got));
  }
  // Fixed before the feeder stops, so that bytes arriving during the shutdown do not count.
  std::uint64_t bytes = got;
  // The handler sets last only at the full total; after a cap the time ends here.
  if (got < total) last = NowS();
  double rx1 = ThreadCpuS(rx), gui1 = ThisThreadCpuS(), cpu1 = ProcessCpuS();
  feeder.Stop();
  feeder.Join();
  port.ClosePort();
  Require(check.Ok(), "component delivered a wrong byte near " + std::to_string(check.Position()));
  Require(bytes > 0, "component delivered nothing");
  // The feeder's share up to the end of the measurement is unknown once it
  // ran on; its whole time is the safe side to take off.
  double gib = static_cast<double>(bytes) / GiB;
  return {static_cast<double>(bytes) / MiB / (last - feeder.StartS()), (cpu1 - cpu0 - feeder.CpuS()) / gib,
          (gui1 - gui0) / gib, (rx1 - rx0) / gib, bytes};
}

// The baseline for RxComponent: poll and read on the calling thread, with no event loop. With
// parmrk the input still holds the line discipline's marks, and undoing them is part of the cost
// measured.
TRxRun RxRaw(std::uint64_t total, double capS, bool parmrk) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), parmrk, false);
  std::vector<std::uint8_t> buffer(64 * 1024), plain(64 * 1024);
  TStreamCheck check;
  // Declared outside the loop because a mark can be split between two reads.
  TUnescape unescape;
  std::uint64_t got = 0;
  double cpu0 = ProcessCpuS();
  TFeeder feeder(pty.Master(), total);
  feeder.Start();
  const double cap = feeder.StartS() + capS;
  double last = 0;
  // last is set on each pass as the clock for the cap, then once more after the loop for the end
  // of the measurement.
  while (got < total && (last = NowS()) < cap) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) throw std::runtime_error("raw receive stalled");
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // Nothing to read or an interrupted call is no failure; poll waits again. A read of 0 is the
    // end of the line and throws below.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) throw std::runtime_error("raw read failed");
    const std::uint8_t* data = buffer.data();
    std::size_t count = static_cast<std::size_t>(n);
    if (parmrk) {
      count = unescape.Feed(data, count, plain.data());
      data = plain.data();
    }
    if (!check.Feed(data, count)) throw std::runtime_error("raw reader got a wrong byte");
    got += count;
  }
  last = NowS();
  double cpu1 = ProcessCpuS();
  feeder.Stop();
  feeder.Join();
  pelcomm::os::CloseCommDevice(fd);
  double gib = static_cast<double>(got) / GiB;
  return {static_cast<double>(got) / MiB / (last - feeder.StartS()), (cpu1 - cpu0 - feeder.CpuS()) / gib, 0, 0,
          got};
}

void BenchRx(const TSizes& z, TReport& r) {
  std::vector<double> comp, compCpu, gui, worker, raw, rawCpu, mrk, mrkCpu, ratio, mrkRatio;
  // Starts at the full size and drops to the shortest run. Below rx_bytes it tells that some run
  // ended at its cap.
  double least = static_cast<double>(z.RxBytes);
  // Interleaved rounds, each ratio taken within its round, so a slow patch
  // of the machine hits both sides of it alike.
  for (int i = 0; i < z.RxRounds; ++i) {
    TRxRun b = RxRaw(z.RxBytes, z.RxCapS, false);
    TRxRun c = RxComponent(z.RxBytes, z.RxCapS);
    TRxRun m = RxRaw(z.RxBytes, z.RxCapS, true);
    for (const TRxRun* run : {&b, &c, &m}) least = std::min(least, static_cast<double>(run->Bytes));
    raw.push_back(b.MiBs);
    rawCpu.push_back(b.CpuSPerGiB);
    comp.push_back(c.MiBs);
    compCpu.push_back(c.CpuSPerGiB);
    gui.push_back(c.GuiCpuSPerGiB);
    worker.push_back(c.WorkerCpuSPerGiB);
    mrk.push_back(m.MiBs);
    mrkCpu.push_back(m.CpuSPerGiB);
    ratio.push_back(c.MiBs / b.MiBs);
    mrkRatio.push_back(c.MiBs / m.MiBs);
    std::fprintf(Log,
                 "  rx round %d: MiB/s component %.0f, raw %.0f, raw+parmrk %.0f; CPU s/GiB %.1f (gui %.1f, "
                 "worker %.1f), %.1f, %.1f\n",
                 i + 1, c.MiBs, b.MiBs, m.MiBs, c.CpuSPerGiB, c.GuiCpuSPerGiB, c.WorkerCpuSPerGiB, b.CpuSPerGiB,
                 m.CpuSPerGiB);
  }
  r.Set("rx_bytes", static_cast<double>(z.RxBytes));
  r.Set("rx_bytes_least_measured", least);
  r.Set("rx_rounds", z.RxRounds);
  r.Set("rx_mib_s", Median(comp));
  r.Set("rx_raw_mib_s", Median(raw));
  r.Set("rx_raw_parmrk_mib_s", Median(mrk));
  // The median of the rounds' ratios, not the ratio of the medians above. Component 900, 1000,
  // 1500 against raw 1000, 2000, 1500 gives 0.9, 0.5, 1.0 and so 0.9, where the medians 1000 and
  // 1500 would give 0.67.
  r.Set("rx_ratio", Median(ratio));
  r.Set("rx_parmrk_ratio", Median(mrkRatio));
  r.Set("rx_cpu_s_per_gib", Median(compCpu));
  r.Set("rx_gui_cpu_s_per_gib", Median(gui));
  r.Set("rx_worker_cpu_s_per_gib", Median(worker));
  r.Set("rx_raw_cpu_s_per_gib", Median(rawCpu));
  r.Set("rx_raw_parmrk_cpu_s_per_gib", Median(mrkCpu));
}

// ---- receive latency ----

constexpr char Burst[] = "\x02" "ABC\x03";
// Must stay longer than the read interval, or two bursts run together into one block and the test
// for five bytes fails.
constexpr double BurstSpacing = 0.320;  // the burst, then over 300 ms of silence

void WriteBurst(int master) {
  // Five is the array without its terminating zero. A single write keeps the bytes together; a
  // partial one is an error.
  Require(::write(master, Burst, 5) == 5, "burst write failed");
}

std::vector<double> LatencyComponent(int bursts) {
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
    // Nothing wakes this wait, so its timer ends it about 10 ms after next. The time written is
    // taken after that, so the delay does not enter the figure.
    pump.Until([&] { return NowS() >= next; }, next - NowS() + 0.01);
    // 0 marks "not handled yet" and has to be set before the write.
    handled = 0;
    double written = NowS();
    WriteBurst(pty.Master());
    Require(pump.Until([&] { return handled != 0; }, 2.0), "burst not delivered");
    // bytes is the length of the latest block, so a burst cut into pieces shows here.
    Require(bytes == 5, "burst came in " + std::to_string(bytes) + " bytes");
    // With an interval of 250 ms, a block handled 252.3 ms after the write counts as 2.3 ms.
    out.push_back((handled - written - Interval) * 1000);
    next = written + BurstSpacing;
  }
  port.ClosePort();
  return out;
}

// A plain reader thread: a block ends after 250 ms of silence seen by poll.
std::vector<double> LatencyRaw(int bursts) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), false, false);
  std::mutex m;
  std::condition_variable cv;
  std::vector<double> ends;
  std::thread reader([&] {
    std::uint8_t buffer[64 * 1024];
    // Counts the same bursts as the writer, so the thread ends by itself. If the writer gives up
    // early, the 5 s poll runs out and the join below still returns.
    for (int i = 0; i < bursts; ++i) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) break;
      std::size_t got = 0;
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) got += static_cast<std::size_t>(n);
        pf.revents = 0;
        // Only a timeout, result 0, ends the block; more data or an interrupted call goes round
        // again.
        if (::poll(&pf, 1, pelcomm::ReadIntervalTimeout) == 0) break;
      }
      double end = NowS();
      std::lock_guard<std::mutex> g(m);
      // A block of the wrong length is passed on as -1, since an exception thrown in this thread
      // would end the program.
      ends.push_back(got == 5 ? end : -1);
      cv.notify_all();
    }
  });
  std::vector<double> out;
  double next = NowS() + 0.05;
  for (int i = 0; i < bursts; ++i) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - NowS())));
    double written = NowS();
    WriteBurst(pty.Master());
    std::unique_lock<std::mutex> g(m);
    // Compares the counts, so a block that ended before the wait began is not missed. On failure
    // it breaks rather than throws: the reader must be joined first, as destroying a joinable
    // thread terminates the process.
    if (!cv.wait_for(g, std::chrono::seconds(2), [&] { return ends.size() > out.size(); })) break;
    if (ends.back() < 0) break;
    out.push_back((ends.back() - written - Interval) * 1000);
    next = written + BurstSpacing;
  }
  // The reader uses fd, so it is joined before the device is closed.
  reader.join();
  pelcomm::os::CloseCommDevice(fd);
  Require(static_cast<int>(out.size()) == bursts, "raw reader missed a burst");
  return out;
}

// The plain reader again, handing each block to the GUI thread the way the
// component does (an eventfd the event loop watches): what the hop to the
// GUI thread costs on this machine, without any of the component.
std::vector<double> LatencyHandoff(int bursts) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), false, false);
  // Reading an eventfd returns its count and resets it to zero.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  TPump pump;
  double handled = 0;
  QSocketNotifier notifier(wake, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    std::uint64_t v;
    // The read is what quiets the notifier; with the count left standing it would fire again at
    // once.
    if (::read(wake, &v, sizeof v) == sizeof v) {
      // Taken on the GUI thread, after the hop this run is meant to include.
      handled = NowS();
      pump.Wake();
    }
  });
  std::thread reader([&] {
    std::uint8_t buffer[64 * 1024];
    for (int i = 0; i < bursts; ++i) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) break;
      for (;;) {
        (void)!::read(fd, buffer, sizeof buffer);
        pf.revents = 0;
        if (::poll(&pf, 1, pelcomm::ReadIntervalTimeout) == 0) break;
      }
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
  });
  std::vector<double> out;
  double next = NowS() + 0.05;
  for (int i = 0; i < bursts; ++i) {
    // Waits in the event loop, not in a sleep, as the notifier is served from here.
    pump.Until([&] { return NowS() >= next; }, next - NowS() + 0.01);
    handled = 0;
    double written = NowS();
    WriteBurst(pty.Master());
    // Leaves the loop without throwing so that the reader is joined; the count of samples reports
    // the miss afterwards.
    if (!pump.Until([&] { return handled != 0; }, 2.0)) break;
    out.push_back((handled - written - Interval) * 1000);
    next = written + BurstSpacing;
  }
  reader.join();
  ::close(wake);
  pelcomm::os::CloseCommDevice(fd);
  Require(static_cast<int>(out.size()) == bursts, "hand-over reader missed a burst");
  return out;
}

// The median and the tail of a figure, as KEY_p50 and KEY_p99.
void SetMedianAndTail(TReport& r, const std::string& key, const std::vector<double>& samples) {
  r.Set(key + "_p50", Percentile(samples, 0.5));
  r.Set(key + "_p99", Percentile(samples, 0.99));
}

void BenchLatency(const TSizes& z, TReport& r) {
  std::vector<double> comp = LatencyComponent(z.Bursts);
  std::vector<double> raw = LatencyRaw(z.Bursts);
  std::vector<double> handoff = LatencyHandoff(z.Bursts);
  // Takes the samples by value, so sorting them for display leaves the caller's order alone.
  auto show = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::fprintf(Log, "  %s ms:", name);
    for (double x : v) std::fprintf(Log, " %.2f", x);
    std::fprintf(Log, "\n");
  };
  show("component", comp);
  show("raw", raw);
  show("raw + GUI hand-over", handoff);
  r.Set("rx_latency_bursts", z.Bursts);
  SetMedianAndTail(r, "rx_latency_ms", comp);
  SetMedianAndTail(r, "rx_latency_raw_ms", raw);
  SetMedianAndTail(r, "rx_latency_handoff_ms", handoff);
  // The difference of two percentiles, not a percentile of differences: the bursts of the two runs
  // are not paired.
  r.Set("rx_latency_over_raw_ms_p50", Percentile(comp, 0.5) - Percentile(raw, 0.5));
  r.Set("rx_latency_over_raw_ms_p99", Percentile(comp, 0.99) - Percentile(raw, 0.99));
}

// ---- stopping ----

// What stopping costs at least in this design: a reader and a writer
// thread asleep in poll on the line and a stop event, woken, joined, and
// the device closed. The reader reads what comes, so it stands beside the
// component while data streams in too.
struct TRawPort {
  // The constructor opens the line and starts both threads, and Close() must be called once before
  // the object goes, since a std::thread destroyed while joinable terminates the program.
  int Fd = -1, Stop = -1;
  // Atomic because the reading thread adds to it while BenchClose polls it.
  std::atomic<std::uint64_t> Got{0};
  std::thread A, B;
  explicit TRawPort(const std::string& path) {
    Fd = OpenSlaveLikeComponent(path, true, false);
    // Both descriptors have to be set before the threads start, which copy them into their poll
    // sets.
    Stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    A = std::thread([this] {
      std::vector<std::uint8_t> buffer(64 * 1024);
      pollfd p[2] = {{Stop, POLLIN, 0}, {Fd, POLLIN, 0}};
      for (;;) {
        ::poll(p, 2, -1);
        // The stop event is tested before the line is read, so a stream that never pauses cannot
        // put off the stop.
        if (p[0].revents) return;
        ssize_t n = ::read(Fd, buffer.data(), buffer.size());
        if (n > 0) Got += static_cast<std::uint64_t>(n);
      }
    });
    B = std::thread([this] {
      // No events are asked of the line, as for a writer with nothing to send; the thread sleeps
      // until the stop event.
      pollfd p[2] = {{Stop, POLLIN, 0}, {Fd, 0, 0}};
      for (;;) {
        ::poll(p, 2, -1);
        if (p[0].revents) return;
      }
    });
  }
  void Close() {
    // One write wakes both threads: neither reads the eventfd, so it stays readable for the
    // second. The joins come before the descriptors are closed because the threads still poll
    // them.
    std::uint64_t one = 1;
    (void)!::write(Stop, &one, sizeof one);
    A.join();
    B.join();
    ::close(Stop);
    pelcomm::os::CloseCommDevice(Fd);
  }
};

void BenchClose(const TSizes& z, TReport& r) {
  TPump pump;
  std::vector<double> idle, idleRaw, streaming;
  {
    TPty pty;
    TPelComm32 port;
    PrepareComponent(port);
    for (int i = 0; i < z.CloseCycles; ++i) {
      Require(port.OpenPort(), "OpenPort failed");
      pump.For(0.005);  // both workers asleep in their waits
      // Times ClosePort alone; opening the port and the pause before it stay outside.
      double t0 = NowS();
      port.ClosePort();
      idle.push_back((NowS() - t0) * 1000);

      // Opened after the component has closed, so the two take turns on the same slave and do not
      // share its input.
      TRawPort raw(pty.SlavePath());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      t0 = NowS();
      raw.Close();
      idleRaw.push_back((NowS() - t0) * 1000);
    }

    // Back to back, as a program that reconnects would.
    double t0 = NowS();
    for (int i = 0; i < z.OpenCloseCycles; ++i) {
      Require(port.OpenPort(), "OpenPort failed");
      port.ClosePort();
    }
    r.Set("open_close_per_s", z.OpenCloseCycles / (NowS() - t0));
    t0 = NowS();
    // A temporary for each pass: the constructor opens, Close() joins and closes, and the empty
    // object is then destroyed.
    for (int i = 0; i < z.OpenCloseCycles; ++i) TRawPort(pty.SlavePath()).Close();
    r.Set("open_close_raw_per_s", z.OpenCloseCycles / (NowS() - t0));
    pump.For(0.01);
  }
  {
    TPty pty;
    TPelComm32 port;
    PrepareComponent(port);
    std::uint64_t got = 0;
    int hangups = 0;
    std::uint64_t wanted = 0;
    // The bytes are counted but not compared with the pattern, since what arrives between a close
    // and the next open has no reader here.
    port.OnReceiveData = [&](const void*, std::uint16_t length) {
      got += length;
      if (got >= wanted) pump.Wake();
    };
    port.OnRequestHangup = [&](QObject*) { ++hangups; };
    // Given no total to reach, the feeder serves all the cycles, component and raw, and goes on to
    // the Stop() below.
    TFeeder feeder(pty.Master(), 0);
    feeder.Start();
    for (int i = 0; i < z.StreamingCloseCycles; ++i) {
      Require(port.OpenPort(), "OpenPort failed");
      // got runs on over the cycles, so the goal is set from its present value. Waiting for
      // another 64 KiB makes sure the close meets a stream that is flowing.
      wanted = got + 64 * 1024;
      Require(pump.Until([&] { return got >= wanted; }, 5.0), "no data streaming in");
      double t0 = NowS();
      port.ClosePort();
      streaming.push_back((NowS() - t0) * 1000);
      pump.For(0.002);
    }
    std::vector<double> raw;
    for (int i = 0; i < z.StreamingCloseCycles; ++i) {
      // This port is the raw one and hides the component of the same name, which is closed by now.
      TRawPort port(pty.SlavePath());
      double until = NowS() + 5.0;
      while (port.Got < 64 * 1024 && NowS() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
      double t0 = NowS();
      port.Close();
      raw.push_back((NowS() - t0) * 1000);
    }
    feeder.Stop();
    feeder.Join();
    // Lets events still waiting be handled, so that a late hang-up is counted before the figure is
    // set.
    pump.For(0.01);
    r.Set("close_streaming_hangups", hangups);
    SetMedianAndTail(r, "close_streaming_raw_ms", raw);
  }
  r.Set("close_cycles", z.CloseCycles);
  SetMedianAndTail(r, "close_ms", idle);
  SetMedianAndTail(r, "close_raw_ms", idleRaw);
  SetMedianAndTail(r, "close_streaming_ms", streaming);
}

// ---- transmit ----

constexpr std::size_t TxBlock = 2048;

// QueuedMiB is the most the sender was seen ahead of the drain; the raw run has no queue and
// leaves it 0.
struct TTxRun {
  double MiBs, CpuSPerGiB, QueuedMiB;
  std::uint64_t Bytes;
};

// Waits until the drain has all that was sent or the cap passes; returns
// the time the measurement ends.
double AwaitDrained(const TDrainer& drain, std::uint64_t sent, double cap) {
  while (drain.Received() < sent && NowS() < cap) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Callers tell the two endings apart by the drain's byte count, not by this time.
  return NowS();
}

// Queues the whole stream without looking at the cap, then waits for the drain until the cap,
// counted from the first send. Speed is what the far end received over that time, not how fast
// SendData took the blocks.
TTxRun TxComponent(std::uint64_t total, double capS) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  // The pause belonging to SendData is set to none here; BenchSendWait measures it with 1000.
  port.ReceDelay = 0;
  Require(port.OpenPort(), "OpenPort failed");
  TDrainer drain(pty.Master(), total);
  drain.Start();
  const std::uint8_t* p = TPattern::Data();
  std::size_t index = 0;
  double cpu0 = ProcessCpuS(), t0 = NowS();
  double queuedMax = 0;
  // The total should be a multiple of TxBlock, since whole blocks are sent: 64 MiB is 32768 of
  // them.
  for (std::uint64_t sent = 0; sent < total; sent += TxBlock) {
    Require(port.SendData(p + index, TxBlock), "SendData failed");
    // Keeps the place in the pattern in step with sent, so the drain can check one unbroken
    // stream.
    index = (index + TxBlock) % TPattern::Period;
    if ((sent & ((1u << 22) - 1)) == 0)
      queuedMax = std::max(queuedMax, static_cast<double>(sent - drain.Received()) / MiB);
  }
  // The blocks are all queued by now; the worker is still writing them.
  double end = AwaitDrained(drain, total, t0 + capS);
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
  // Here the cap is tested for each block, and sent counts the blocks written in full, which may
  // be fewer than total.
  for (; sent < total && NowS() < t0 + capS; sent += TxBlock) {
    // A write may take part of a block, so it goes on from done until all 2048 bytes are out. An
    // interrupted call is repeated.
    for (std::size_t done = 0; done < TxBlock;) {
      ssize_t n = ::write(fd, p + index + done, TxBlock - done);
      if (n < 0 && errno == EINTR) continue;
      Require(n > 0, "raw write failed");
      done += static_cast<std::size_t>(n);
    }
    index = (index + TxBlock) % TPattern::Period;
  }
  // Waits for sent, not total, as the cap may have cut the stream short. The extra second is for
  // bytes still on their way to the drain.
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

void BenchTx(const TSizes& z, TReport& r) {
  std::vector<double> comp, compCpu, raw, rawCpu, queued, ratio;
  double least = static_cast<double>(z.TxBytes);
  for (int i = 0; i < z.TxRounds; ++i) {
    TTxRun b = TxRaw(z.TxBytes, z.TxCapS);
    TTxRun c = TxComponent(z.TxBytes, z.TxCapS);
    // The shortest run of both kinds; below tx_bytes it tells that a cap was hit.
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
  // The largest of the rounds, not the median: this figure is a peak.
  r.Set("tx_queued_max_mib", *std::max_element(queued.begin(), queued.end()));
}

// ---- the wait inside SendData ----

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
    // The CPU clock covers this thread alone and the wall clock the whole call, so a wait spent
    // spinning would show as about 1000 ms of CPU and one spent asleep as next to none.
    double c0 = ThisThreadCpuS(), t0 = NowS();
    // The literal is split because a hex escape takes as many digits as follow: "\x02C" would be
    // the single character 0x2C.
    Require(port.SendData("\x02" "C\x03", 3), "SendData failed");
    cpu.push_back((ThisThreadCpuS() - c0) * 1000);
    wall.push_back((NowS() - t0) * 1000);
    // Baseline: the same second spent asleep in the event loop.
    c0 = ThisThreadCpuS();
    // One second, to match the ReceDelay of 1000 above; change them together.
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

// ---- an open, idle port ----

void BenchIdle(const TSizes& z, TReport& r) {
  TPty pty;
  TPelComm32 port;
  PrepareComponent(port);
  Require(port.OpenPort(), "OpenPort failed");
  TPump pump;
  // Lets the start of the port settle, so its wake-ups are not counted as idle ones.
  pump.For(0.1);
  auto before = SampleTasks({"pelcomm-rx", "pelcomm-tx"});
  // A missing worker would otherwise pass for one that never wakes.
  Require(before.size() == 2, "worker threads not found by name");
  pid_t gui = static_cast<pid_t>(::gettid());
  TTaskSample gui0 = SampleTask(gui);
  double t0 = NowS();
  pump.For(z.IdleS);
  // The time really spent, which may be longer than asked, is the divisor of the rates.
  double seconds = NowS() - t0;
  TTaskSample gui1 = SampleTask(gui);
  double cpu = 0;
  long long switches = 0;
  for (const TTaskSample& b : before) {
    // Each worker is sampled again by its thread id and before ClosePort, which ends it. The
    // counters run from the thread's start, so the difference is what counts: 10 more switches in
    // 5 s are 2 per second.
    TTaskSample a = SampleTask(b.Tid);
    cpu += a.CpuS - b.CpuS;
    switches += a.Switches - b.Switches;
  }
  port.ClosePort();
  r.Set("idle_seconds", seconds);
  r.Set("idle_cpu_ms_per_s", cpu * 1000 / seconds);
  r.Set("idle_wakeups_per_s", static_cast<double>(switches) / seconds);
  r.Set("idle_gui_wakeups_per_s", static_cast<double>(gui1.Switches - gui0.Switches) / seconds);
}

// ---- the machine ----

// One thread waking another and back through a pipe, as the workers and the
// GUI thread wake each other: on a virtual machine whose idle processors
// sleep deep this swings by an order of magnitude, and every figure with it.
double WakeupUs(int trips) {
  // ab carries the byte to the echo thread and ba brings it back.
  int ab[2], ba[2];
  Require(::pipe2(ab, O_CLOEXEC) == 0 && ::pipe2(ba, O_CLOEXEC) == 0, "pipe failed");
  std::thread echo([&] {
    char c;
    // Both sides run the same number of trips, so the echo thread ends without a signal.
    for (int i = 0; i < trips; ++i)
      if (::read(ab[0], &c, 1) != 1 || ::write(ba[1], &c, 1) != 1) break;
  });
  double t0 = NowS();
  char c = 'x';
  for (int i = 0; i < trips; ++i)
    if (::write(ab[1], &c, 1) != 1 || ::read(ba[0], &c, 1) != 1) break;
  // Each trip holds two wake-ups: 1000 trips in 20 ms are 20000 us over 2000, so 10 us.
  double us = (NowS() - t0) * 1e6 / (2.0 * trips);
  echo.join();
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
  return us;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  // The processors each have an entry of their own; the first model name found stands for the
  // machine.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  // Reached when the file cannot be read or has no such line, as on some processor types.
  return "unknown";
}

void DescribeRows(TReport& r) {
  // 1 is met, 0 missed and -1 no verdict, as for a step left out by --only. The comparison is an
  // argument and so is worked out before Has() is asked: Get() must bear a missing key.
  auto met = [&](const char* key, bool ok) { return r.Has(key) ? (ok ? 1 : 0) : -1; };
  using TRow = TReport::TRow;
  r.Row(TRow{"rx MiB/s", "rx_mib_s", "rx_raw_mib_s", "rx_ratio", ">= 0.9 x",
             met("rx_ratio", r.Get("rx_ratio") >= 0.9)});
  r.Row(TRow{"rx MiB/s (base +PARMRK)", "rx_mib_s", "rx_raw_parmrk_mib_s", "rx_parmrk_ratio", "", -1});
  r.Row(TRow{"rx CPU s/GiB", "rx_cpu_s_per_gib", "rx_raw_cpu_s_per_gib", "", "", -1});
  r.Row(TRow{"rx CPU s/GiB (base +PARMRK)", "rx_cpu_s_per_gib", "rx_raw_parmrk_cpu_s_per_gib", "", "", -1});
  r.Row(TRow{"rx latency p50 ms", "rx_latency_ms_p50", "rx_latency_raw_ms_p50", "rx_latency_over_raw_ms_p50", "",
             -1});
  // The goal applies to the difference from the raw reader, not to the latency in the first
  // column.
  r.Row(TRow{"rx latency p99 ms", "rx_latency_ms_p99", "rx_latency_raw_ms_p99", "rx_latency_over_raw_ms_p99",
             "<= +1 ms", met("rx_latency_over_raw_ms_p99", r.Get("rx_latency_over_raw_ms_p99") <= 1.0)});
  r.Row(TRow{"rx latency p99 ms (base +hop)", "rx_latency_ms_p99", "rx_latency_handoff_ms_p99", "", "", -1});
  r.Row(TRow{"close idle p50 ms", "close_ms_p50", "close_raw_ms_p50", "", "", -1});
  r.Row(TRow{"close idle p99 ms", "close_ms_p99", "close_raw_ms_p99", "", "<= 2 ms",
             met("close_ms_p99", r.Get("close_ms_p99") <= 2.0)});
  r.Row(TRow{"close streaming p99 ms", "close_streaming_ms_p99", "close_streaming_raw_ms_p99", "", "", -1});
  r.Row(TRow{"open+close per s", "open_close_per_s", "open_close_raw_per_s", "", "", -1});
  r.Row(TRow{"tx MiB/s", "tx_mib_s", "tx_raw_mib_s", "tx_ratio", ">= 0.9 x",
             met("tx_ratio", r.Get("tx_ratio") >= 0.9)});
  r.Row(TRow{"tx CPU s/GiB", "tx_cpu_s_per_gib", "tx_raw_cpu_s_per_gib", "", "", -1});
  r.Row(TRow{"send wait CPU ms", "send_wait_cpu_ms", "send_wait_raw_cpu_ms", "", "<= 5 ms",
             met("send_wait_cpu_ms", r.Get("send_wait_cpu_ms") <= 5.0)});
  r.Row(TRow{"idle CPU ms/s", "idle_cpu_ms_per_s", "", "", "", -1});
  // Exactly zero: workers asleep with nothing to do have no reason to run, so even a slow periodic
  // timer would show.
  r.Row(TRow{"idle wake-ups/s", "idle_wakeups_per_s", "", "", "0",
             met("idle_wakeups_per_s", r.Get("idle_wakeups_per_s") == 0)});
  r.Row(TRow{"peak RSS MiB", "rss_mib", "", "", "", -1});
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, verbose = false;
  std::string out = "results.json";
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream s(argv[++i]);
      // Names are collected in a set, so a repeated --only adds to the earlier one.
      for (std::string part; std::getline(s, part, ',');) only.insert(part);
    } else {
      // An option that lacks its value lands here too, because of the i + 1 < argc tests above.
      // Wrong usage returns 2, a failed run 1.
      std::fprintf(stderr, "usage: %s [--quick] [--out FILE.json] [--only rx,latency,close,tx,send,idle] [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  // The receive worker says "Time to Exit" on standard error at every close;
  // hundreds of closes would bury the table. Keep our own copy of it.
  if (!verbose) {
    // Copied before descriptor 2 is turned to /dev/null, so Log still reaches the real standard
    // error. If either call fails, nothing is redirected and Log stays stderr.
    int copy = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (copy >= 0 && null >= 0) {
      Log = ::fdopen(copy, "w");
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  // A stream from fdopen may be buffered; without this, progress lines could appear long after
  // their step.
  std::setvbuf(Log, nullptr, _IONBF, 0);

  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Has to exist before the first TPump wait, as Qt's event loops and timers need an application
  // object.
  QCoreApplication app(argc, argv);
  const TSizes& z = quick ? Quick : Full;
  TReport r;
  // Zeroed, so that release is an empty string if uname fails.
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
  // The names are the words --only takes and also the ends of the seconds_ keys. The steps run in
  // this order whatever the order given to --only.
  const TStep steps[] = {{"rx", BenchRx},     {"latency", BenchLatency}, {"close", BenchClose},
                         {"tx", BenchTx},     {"send", BenchSendWait},   {"idle", BenchIdle}};
  double start = NowS();
  TMachineTicks ticks0 = MachineTicks();
  // Measured again after the steps: two values far apart mean the machine changed during the run.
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
    // Returns before the table and the JSON file, so a failed step leaves no partial results.
    return 1;
  }
  r.Set("machine_wakeup_us_after", WakeupUs(1000));
  r.Set("seconds_total", NowS() - start);
  TMachineTicks ticks1 = MachineTicks();
  // Guards the division when the counters did not advance. 50 stolen ticks out of 2000 give 2.5
  // percent.
  if (ticks1.Total > ticks0.Total)
    r.Set("machine_steal_pct",
          100.0 * static_cast<double>(ticks1.Steal - ticks0.Steal) / static_cast<double>(ticks1.Total - ticks0.Total));
  // Read after the steps, so that the peak covers them all.
  r.Set("rss_mib", PeakRssMiB());

  // Comes after every Set, since the goals are judged from the figures as they stand now.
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
  // Missed goals show in the table but do not change the exit status.
  return 0;
}
