// cardprobe's repeated run against virtual readers on pseudo-terminals:
// what a round costs beyond the reader's delay and the 250 ms quiet time
// (p99), how that grows from 1 reader to 64 at once, and how the
// program's memory grows per 10,000 rounds once it has settled.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Children.h"
#include "Figures.h"
#include "Probe.h"

namespace bench {

namespace {

constexpr double ReaderDelayMs = 5;
constexpr double QuietMs = 250;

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

struct TSoakRun {
  std::vector<double> OverheadMs;  // per passed round
  long RssSettled = 0, RssEnd = 0;
  std::size_t RoundsBetween = 0;
};

// One run of cardprobe check on these devices: its round records read as
// they come, the program's memory looked at after SettleAt rounds and
// again after MeasureTo.
TSoakRun Run(const std::vector<std::string>& devices, const std::string& duration, std::size_t SettleAt,
             std::size_t MeasureTo) {
  std::vector<std::string> args = {CARDPROBE_PATH, "check", "--json", "--for", duration};
  for (const std::string& d : devices) args.insert(args.end(), {"--device", d});
  TChild probe = Spawn(args, true);
  static const std::regex rtt(R"("verdict":"pass","status":3,"rtt_ms":([0-9.]+))");
  TSoakRun run;
  std::string pending;
  std::size_t rounds = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(probe.Out, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      std::smatch m;
      if (!std::regex_search(line, m, rtt)) continue;
      ++rounds;
      run.OverheadMs.push_back(std::stod(m[1].str()) - ReaderDelayMs - QuietMs);
      if (rounds == SettleAt) run.RssSettled = RssKiB(probe.Pid);
      if (rounds == MeasureTo) {
        run.RssEnd = RssKiB(probe.Pid);
        run.RoundsBetween = MeasureTo - SettleAt;
      }
    }
  }
  ::close(probe.Out);
  WaitFor(probe.Pid);
  return run;
}

}  // namespace

void BenchSoak(const TSizes& z, TReport& r) {
  const bool quick = &z == &Quick;
  const int many = 64;
  std::vector<TChild> readers;
  std::vector<std::string> devices;
  auto stop = [&] {
    for (const TChild& c : readers) {
      ::kill(c.Pid, SIGTERM);
      WaitFor(c.Pid);
      ::close(c.Out);
    }
  };
  try {
    for (int i = 0; i < many; ++i) {
      readers.push_back(Spawn({CARDSIM_PATH, "--delay-ms", "5"}, true));
      devices.push_back(FirstLine(readers.back().Out));
    }
    const TSoakRun one = Run({devices.front()}, quick ? "10s" : "30s", 0, 0);
    const std::size_t settle = quick ? 1000 : 3000, to = settle + (quick ? 3000 : 10000);
    const TSoakRun all = Run(devices, quick ? "20s" : "60s", settle, to);
    if (one.OverheadMs.empty() || all.OverheadMs.empty()) throw std::runtime_error("no passed rounds");
    r.Set("soak_overhead_p99_ms", Percentile(one.OverheadMs, 0.99));
    r.Set("soak_overhead_p50_ms", Percentile(one.OverheadMs, 0.50));
    r.Set("soak_readers_64_overhead_p99_ms", Percentile(all.OverheadMs, 0.99));
    r.Set("soak_readers_64_ratio", Mean(all.OverheadMs) / std::max(Mean(one.OverheadMs), 0.001));
    r.Set("soak_readers_64_rounds", static_cast<double>(all.OverheadMs.size()));
    if (all.RoundsBetween)
      r.Set("soak_rss_growth_kib_per_10k",
            static_cast<double>(all.RssEnd - all.RssSettled) * 10000.0 / static_cast<double>(all.RoundsBetween));
    r.Set("soak_rss_kib", static_cast<double>(all.RssEnd));
  } catch (...) {
    stop();
    throw;
  }
  stop();
}

}  // namespace bench
