// cardprobe's repeated run against virtual readers on pseudo-terminals:
// what a round costs beyond the reader's delay and the 250 ms quiet time
// (p99), how that grows from runs of 1 reader to one run of 64, and how
// the program's memory grows per 10,000 rounds once it has settled.
//
// A round of one reader is a few wake-ups of a few threads, so its tail is
// the host's scheduler as much as the program: a plain reader doing the
// same rounds on the same virtual readers gives that tail beside it. And
// 64 readers load the host with 64 virtual readers and their threads
// whoever soaks them, so their run is held against 64 runs of one reader
// at once, under the same load; the ratio to the lone runs is kept too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Children.h"
#include "Figures.h"
#include "Probe.h"

namespace bench {

namespace {

constexpr double ReaderDelayMs = 5;
constexpr double QuietMs = 250;
const unsigned char CheckCard[] = {0x02, 0x2D, 0x03};

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

struct TRun {
  TChild Probe;
  std::string Pending;
  std::size_t Rounds = 0;
  bool Open = true;
};

struct TRunsResult {
  std::vector<double> OverheadMs;  // every passed round of every run
  std::vector<long> RssAt;         // the first run's, at the rounds asked
};

// cardprobe check on each set of devices, all runs at once, their round
// records read as they come; the first run's memory looked at when it has
// done each of RssRounds (in order).
TRunsResult RunAtOnce(const std::vector<std::vector<std::string>>& Sets, const std::string& Duration,
                      const std::vector<std::size_t>& RssRounds = {}) {
  std::vector<TRun> runs(Sets.size());
  for (std::size_t i = 0; i < Sets.size(); ++i) {
    std::vector<std::string> args = {CARDPROBE_PATH, "check", "--json", "--for", Duration};
    for (const std::string& d : Sets[i]) args.insert(args.end(), {"--device", d});
    runs[i].Probe = Spawn(args, true);
  }
  static const std::string passed = R"("verdict":"pass","status":3,"rtt_ms":)";
  TRunsResult result;
  std::size_t open = runs.size();
  char buf[65536];
  while (open) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < runs.size(); ++i)
      if (runs[i].Open) {
        fds.push_back({runs[i].Probe.Out, POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      TRun& run = runs[which[k]];
      const ssize_t n = ::read(run.Probe.Out, buf, sizeof buf);
      if (n <= 0) {
        run.Open = false;
        --open;
        continue;
      }
      run.Pending.append(buf, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t nl; (nl = run.Pending.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::size_t at = run.Pending.find(passed, from);
        if (at == std::string::npos || at > nl) continue;
        ++run.Rounds;
        result.OverheadMs.push_back(std::strtod(run.Pending.c_str() + at + passed.size(), nullptr) - ReaderDelayMs -
                                    QuietMs);
        if (which[k] == 0 && result.RssAt.size() < RssRounds.size() && run.Rounds == RssRounds[result.RssAt.size()])
          result.RssAt.push_back(RssKiB(run.Probe.Pid));
      }
      run.Pending.erase(0, from);
    }
  }
  for (TRun& run : runs) {
    ::close(run.Probe.Out);
    WaitFor(run.Probe.Pid);
  }
  return result;
}

// The host's 1-minute load average now: the tail of a round is its
// scheduler's, so every figure is said with the load it was taken under.
double LoadNow() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

double MsSince(double StartS) { return (NowS() - StartS) * 1000; }

// Waits for input until the deadline (seconds, NowS), to the tenth of a
// millisecond: a long poll may end later by a thousandth of its time, so it
// sleeps to a millisecond before and polls the rest alone, as the
// component's receive worker does.
bool Readable(int Fd, double DeadlineS) {
  for (;;) {
    const double left = DeadlineS - NowS();
    if (left <= 0) return false;
    const double sleep = left > 0.002 ? left - 0.001 : left;
    timespec ts{static_cast<time_t>(sleep), static_cast<long>((sleep - static_cast<double>(static_cast<time_t>(sleep))) * 1e9)};
    pollfd p{Fd, POLLIN, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A plain reader's rounds on one device: the command written, the reply
// read, the block ended after 250 ms without a byte; a thread per device.
std::vector<double> PlainRounds(const std::vector<std::string>& Devices, double Seconds) {
  std::vector<double> all;
  std::mutex lock;
  std::vector<std::thread> threads;
  const double end = NowS() + Seconds;
  for (const std::string& device : Devices)
    threads.emplace_back([&, device] {
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      termios tio;
      if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
      }
      std::vector<double> mine;
      char buf[4096];
      while (NowS() < end) {
        const double start = NowS();
        if (::write(fd, CheckCard, sizeof CheckCard) != static_cast<ssize_t>(sizeof CheckCard)) break;
        if (!Readable(fd, start + 1.0)) continue;  // no reply: not a round that counts
        double last = NowS();
        while (::read(fd, buf, sizeof buf) > 0) last = NowS();
        while (Readable(fd, last + QuietMs / 1000))
          while (::read(fd, buf, sizeof buf) > 0) last = NowS();
        mine.push_back(MsSince(start) - ReaderDelayMs - QuietMs);
      }
      ::close(fd);
      std::lock_guard lk(lock);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  for (std::thread& t : threads) t.join();
  return all;
}

std::vector<std::vector<std::string>> OneEach(const std::vector<std::string>& Devices, std::size_t N) {
  std::vector<std::vector<std::string>> sets;
  for (std::size_t i = 0; i < N && i < Devices.size(); ++i) sets.push_back({Devices[i]});
  return sets;
}

}  // namespace

void BenchSoak(const TSizes& z, TReport& r) {
  const bool quick = &z == &Quick;
  const std::size_t many = 64, lone = 8;
  const TReaders readers(many, {"--delay-ms", "5"});
  const std::vector<std::string>& devices = readers.Devices();
  const std::string shortRun = quick ? "8s" : "30s";
  // One reader a run, eight runs at once: eight times the rounds of one
  // run, so that a p99 is more than the longest few.
  const std::vector<double> one = RunAtOnce(OneEach(devices, lone), shortRun).OverheadMs;
  r.Set("soak_load_lone", LoadNow());
  const std::vector<double> plain = PlainRounds({devices.begin(), devices.begin() + lone}, quick ? 8 : 30);
  const std::vector<double> singles = RunAtOnce(OneEach(devices, many), shortRun).OverheadMs;
  // The 64 readers' memory: once every reader's threads have been through
  // a hundred rounds and more (their stacks and arenas touched, the
  // loop's queues at the longest a burst of replies makes them), then to
  // the end. The first figure is kept beside it.
  const std::size_t early = 1000, settle = 8000, to = quick ? 10500 : 14000;
  r.Set("soak_load_singles", LoadNow());
  const TRunsResult all = RunAtOnce({devices}, quick ? "48s" : "60s", {early, settle, to});
  r.Set("soak_load_64", LoadNow());
  if (one.empty() || singles.empty() || all.OverheadMs.empty()) throw std::runtime_error("no passed rounds");
  r.Set("soak_overhead_p99_ms", Percentile(one, 0.99));
  r.Set("soak_overhead_p50_ms", Percentile(one, 0.50));
  r.Set("soak_overhead_rounds", static_cast<double>(one.size()));
  if (!plain.empty()) {
    r.Set("soak_overhead_raw_p99_ms", Percentile(plain, 0.99));
    r.Set("soak_overhead_raw_p50_ms", Percentile(plain, 0.50));
  }
  r.Set("soak_singles_64_overhead_p99_ms", Percentile(singles, 0.99));
  r.Set("soak_readers_64_overhead_p99_ms", Percentile(all.OverheadMs, 0.99));
  r.Set("soak_readers_64_ratio", Mean(all.OverheadMs) / std::max(Mean(singles), 0.001));
  r.Set("soak_readers_64_lone_ratio", Mean(all.OverheadMs) / std::max(Mean(one), 0.001));
  r.Set("soak_readers_64_rounds", static_cast<double>(all.OverheadMs.size()));
  if (all.RssAt.size() >= 2)
    r.Set("soak_rss_early_kib_per_10k",
          static_cast<double>(all.RssAt[1] - all.RssAt[0]) * 10000.0 / static_cast<double>(settle - early));
  if (all.RssAt.size() == 3) {
    r.Set("soak_rss_growth_kib_per_10k",
          static_cast<double>(all.RssAt[2] - all.RssAt[1]) * 10000.0 / static_cast<double>(to - settle));
    r.Set("soak_rss_kib", static_cast<double>(all.RssAt[2]));
  }
}

}  // namespace bench
