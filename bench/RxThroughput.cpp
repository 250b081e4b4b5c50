// Receive throughput and cost: the component, the plain loop it is a ratio
// to, and the two libraries a user would pick instead, all on the same
// feed in the same run; at full speed and on a line with gaps.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Figures.h"
#include "RxRun.h"

namespace bench {

namespace {

// What the gapped line sends: a chunk, then a pause, as a fast adapter
// hands over what it got in each of its frames.
constexpr std::size_t GapChunk = 1024;
constexpr double GapS = 0.0005;
// Writes of one block's size with a short pause after each.
constexpr std::size_t WriteChunk = 2048;
constexpr double WriteGapS = 0.0001;

const char* const Peers[] = {"qserialport", "libserialport", "asio"};

struct TSeries {
  std::vector<double> MiBs, Cpu, Kworker, Syscalls, Switches, Gui, Worker, GuiSwitches, WorkerSwitches;
  void Add(const TRxRun& run) {
    MiBs.push_back(run.MiBs);
    Cpu.push_back(run.CpuSPerGiB);
    Kworker.push_back(run.KworkerSPerGiB);
    Syscalls.push_back(run.SyscallsPerKiB);
    Switches.push_back(run.SwitchesPerKiB);
    Gui.push_back(run.GuiCpuSPerGiB);
    Worker.push_back(run.WorkerCpuSPerGiB);
    GuiSwitches.push_back(run.GuiSwitchesPerKiB);
    WorkerSwitches.push_back(run.WorkerSwitchesPerKiB);
  }
};

// The readers of one kind of feed, by name, each run once per round.
using TReaders = std::vector<std::pair<std::string, TRxRun (*)(const TFeed&)>>;

TRxRun Plain(const TFeed& f) { return RxPlain(f, false); }
TRxRun PlainMarks(const TFeed& f) { return RxPlain(f, true); }

struct TRounds {
  std::map<std::string, TSeries> Of;
  // name -> per-round ratios to another reader of the same round
  std::map<std::string, std::vector<double>> Ratio, CpuRatio;
  double Least = 0;
};

TRounds Run(const TReaders& readers, const TFeed& feed, int rounds, const char* what) {
  TRounds out;
  out.Least = static_cast<double>(feed.Total);
  for (int i = 0; i < rounds; ++i) {
    std::map<std::string, TRxRun> round;
    for (const auto& [name, read] : readers) {
      TRxRun run = read(feed);
      round[name] = run;
      out.Of[name].Add(run);
      out.Least = std::min(out.Least, static_cast<double>(run.Bytes));
    }
    std::fprintf(Log, "  rx %s round %d:", what, i + 1);
    for (const auto& [name, run] : round)
      std::fprintf(Log, " %s %.0f MiB/s %.1f s/GiB %.2f calls/KiB;", name.c_str(), run.MiBs, run.CpuSPerGiB,
                   run.SyscallsPerKiB);
    if (round.count("component"))
      std::fprintf(Log, " component's GUI thread %.1f s/GiB %.3f switches/KiB, worker %.1f s/GiB %.3f switches/KiB;",
                   round["component"].GuiCpuSPerGiB, round["component"].GuiSwitchesPerKiB,
                   round["component"].WorkerCpuSPerGiB, round["component"].WorkerSwitchesPerKiB);
    std::fprintf(Log, "\n");
    // Each ratio within its round, so a slow patch of the machine hits
    // both sides of it alike.
    for (const auto& [name, run] : round) {
      const std::string baseName = name.find("marks") == std::string::npos ? "plain" : "plain+marks";
      if (!round.count(baseName)) continue;
      const TRxRun& base = round[baseName];
      out.Ratio[name].push_back(run.MiBs / base.MiBs);
      out.CpuRatio[name].push_back(run.CpuSPerGiB / base.CpuSPerGiB);
    }
  }
  return out;
}

// CPU per wake of a thread, in µs, from its CPU per GiB and its context
// switches per KiB: on a line that wakes its reader for every piece, what
// one wake with its work costs.
double PerWakeUs(double cpuSPerGiB, double switchesPerKiB) {
  return cpuSPerGiB / (switchesPerKiB * 1024.0 * 1024.0) * 1e6;
}

// The figures of one reader, KEY + suffix; a gapped run's under rx_gapped_
// and KEY_gapped. Throughput and CPU of the readers that had them before
// peers were measured keep their earlier names only.
void SetPerReader(TReport& r, const TRounds& rounds, const std::string& name, const std::string& suffix,
                  bool gapped) {
  if (!rounds.Of.count(name)) return;  // left out by --readers
  const TSeries& s = rounds.Of.at(name);
  std::string rx = gapped ? "rx_gapped_" : "rx_", per = gapped ? "_gapped" : "";
  if (gapped || (name != "component" && name != "plain" && name != "plain+marks")) {
    r.Set(rx + "mib_s" + suffix, Median(s.MiBs));
    r.Set(rx + "cpu_s_per_gib" + suffix, Median(s.Cpu));
  }
  r.Set(rx + "kworker_cpu_s_per_gib" + suffix, Median(s.Kworker));
  if (Median(s.Syscalls) >= 0) r.Set("syscalls_per_kib" + per + suffix, Median(s.Syscalls));
  r.Set("ctx_switches_per_kib" + per + suffix, Median(s.Switches));
  if (name == "component") {
    r.Set("ctx_switches_per_kib" + per + "_gui", Median(s.GuiSwitches));
    r.Set("ctx_switches_per_kib" + per + "_worker", Median(s.WorkerSwitches));
    if (gapped) {
      r.Set("rx_gapped_gui_cpu_s_per_gib", Median(s.Gui));
      r.Set("rx_gapped_worker_cpu_s_per_gib", Median(s.Worker));
      if (Median(s.GuiSwitches) > 0) r.Set("rx_gapped_us_per_wake_gui", PerWakeUs(Median(s.Gui), Median(s.GuiSwitches)));
      if (Median(s.WorkerSwitches) > 0)
        r.Set("rx_gapped_us_per_wake_worker", PerWakeUs(Median(s.Worker), Median(s.WorkerSwitches)));
    }
  }
  // The plain loop is one thread: all its CPU goes with its wakes.
  if (gapped && name == "plain" && Median(s.Switches) > 0)
    r.Set("rx_gapped_us_per_wake_raw", PerWakeUs(Median(s.Cpu), Median(s.Switches)));
}

// The component's CPU per byte over the least of the peers' in each round;
// KEY, and the peer that was least most often as KEY_peer.
void SetVsBestPeer(TReport& r, const TRounds& rounds, const std::string& key) {
  if (!rounds.Of.count("component")) return;
  const std::vector<double>& mine = rounds.Of.at("component").Cpu;
  std::vector<double> ratios;
  std::map<std::string, int> least;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    std::string best;
    double cpu = 0;
    for (const char* peer : Peers) {
      if (!rounds.Of.count(peer)) continue;
      double c = rounds.Of.at(peer).Cpu[i];
      if (best.empty() || c < cpu) {
        best = peer;
        cpu = c;
      }
    }
    if (best.empty() || cpu <= 0) return;
    ratios.push_back(mine[i] / cpu);
    ++least[best];
  }
  r.Set(key, Median(ratios));
  std::string most;
  for (const auto& [peer, n] : least)
    if (most.empty() || n > least[most]) most = peer;
  r.Set(key + "_peer", most);
}

}  // namespace

void BenchRx(const TSizes& z, TReport& r) {
  TReaders full = {{"plain", Plain}, {"component", RxComponent}, {"plain+marks", PlainMarks},
                   {"component+marks", RxComponentMarks}};
  TReaders gapped = {{"plain", Plain}, {"component", RxComponent}};
  TReaders sized = gapped;
  for (TReaders* set : {&full, &gapped, &sized}) {
    if (HaveQSerialPort()) set->push_back({"qserialport", RxQSerialPort});
    if (HaveLibSerialPort()) set->push_back({"libserialport", RxLibSerialPort});
    if (HaveAsio()) set->push_back({"asio", RxAsio});
  }
  const TFeed fast{z.RxBytes, z.RxCapS, 64 * 1024, 0};
  const double gappedS = static_cast<double>(z.RxGappedBytes) / GapChunk * GapS;
  const TFeed slow{z.RxGappedBytes, gappedS * 2 + 2, GapChunk, GapS};
  const double writesS = static_cast<double>(z.RxGappedBytes) / WriteChunk * WriteGapS;
  const TFeed writes{z.RxGappedBytes, writesS * 2 + 2, WriteChunk, WriteGapS};
  if (!ReaderFilter.empty())
    for (TReaders* set : {&full, &gapped, &sized})
      std::erase_if(*set, [](const auto& reader) {
        return std::find(ReaderFilter.begin(), ReaderFilter.end(), reader.first) == ReaderFilter.end();
      });
  auto wanted = [](const char* feed) {
    return FeedFilter.empty() || std::find(FeedFilter.begin(), FeedFilter.end(), feed) != FeedFilter.end();
  };
  for (auto [name, set] : {std::pair{"full", &full}, {"gapped", &gapped}, {"w2048", &sized}})
    if (!wanted(name)) set->clear();
  TRounds f = Run(full, fast, z.RxRounds, "full speed");
  TRounds g = Run(gapped, slow, z.RxRounds, "gapped");
  TRounds w = Run(sized, writes, z.RxRounds, "2048-byte writes");

  r.Set("rx_bytes", static_cast<double>(z.RxBytes));
  r.Set("rx_bytes_least_measured", f.Least);
  r.Set("rx_rounds", z.RxRounds);
  // Full speed, under the names the earlier runs used.
  r.Set("rx_mib_s", Median(f.Of["component"].MiBs));
  r.Set("rx_raw_mib_s", Median(f.Of["plain"].MiBs));
  r.Set("rx_raw_parmrk_mib_s", Median(f.Of["plain+marks"].MiBs));
  r.Set("rx_ratio", Median(f.Ratio["component"]));
  std::vector<double> parmrk;
  for (std::size_t i = 0; i < f.Of["component"].MiBs.size() && i < f.Of["plain+marks"].MiBs.size(); ++i)
    parmrk.push_back(f.Of["component"].MiBs[i] / f.Of["plain+marks"].MiBs[i]);
  r.Set("rx_parmrk_ratio", Median(parmrk));
  r.Set("rx_cpu_s_per_gib", Median(f.Of["component"].Cpu));
  r.Set("rx_gui_cpu_s_per_gib", Median(f.Of["component"].Gui));
  r.Set("rx_worker_cpu_s_per_gib", Median(f.Of["component"].Worker));
  r.Set("rx_raw_cpu_s_per_gib", Median(f.Of["plain"].Cpu));
  r.Set("rx_raw_parmrk_cpu_s_per_gib", Median(f.Of["plain+marks"].Cpu));
  r.Set("cpu_per_byte_ratio", Median(f.CpuRatio["component"]));
  SetPerReader(r, f, "component", "", false);
  SetPerReader(r, f, "plain", "_raw", false);
  SetPerReader(r, f, "plain+marks", "_raw_parmrk", false);
  // The marks: the component's worker and the plain loop, both with them.
  r.Set("rx_marks_ratio", Median(f.Ratio["component+marks"]));
  r.Set("cpu_per_byte_ratio_marks", Median(f.CpuRatio["component+marks"]));
  SetPerReader(r, f, "component+marks", "_marks", false);
  for (const char* peer : Peers) {
    if (!f.Of.count(peer)) continue;
    std::string suffix = std::string("_") + peer;
    r.Set("rx_ratio" + suffix, Median(f.Ratio[peer]));
    r.Set("cpu_per_byte_ratio" + suffix, Median(f.CpuRatio[peer]));
    SetPerReader(r, f, peer, suffix, false);
  }
  SetVsBestPeer(r, f, "cpu_per_byte_vs_best_peer");
  // The line with gaps.
  r.Set("rx_gapped_bytes", static_cast<double>(z.RxGappedBytes));
  r.Set("rx_gapped_line_mib_s", static_cast<double>(GapChunk) / GapS / MiB);
  for (const auto& [name, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"component", ""},
           {"plain", "_raw"},
           {"qserialport", "_qserialport"},
           {"libserialport", "_libserialport"},
           {"asio", "_asio"}}) {
    if (!g.Of.count(name)) continue;
    SetPerReader(r, g, name, suffix, true);
    if (name != "plain") r.Set("cpu_per_byte_ratio_gapped" + suffix, Median(g.CpuRatio[name]));
  }
  SetVsBestPeer(r, g, "cpu_per_byte_vs_best_peer_gapped");
  // Writes of a block's size with a short pause between them: each write
  // wakes the reader, and a block is full with each.
  r.Set("rx_w2048_line_mib_s", static_cast<double>(WriteChunk) / WriteGapS / MiB);
  for (const auto& [name, run] : w.Of) {
    std::string suffix = name == "component" ? "" : name == "plain" ? "_raw" : "_" + name;
    r.Set("rx_w2048_cpu_s_per_gib" + suffix, Median(run.Cpu));
    if (Median(run.Syscalls) >= 0) r.Set("syscalls_per_kib_w2048" + suffix, Median(run.Syscalls));
    r.Set("ctx_switches_per_kib_w2048" + suffix, Median(run.Switches));
    if (name != "plain") r.Set("cpu_per_byte_ratio_w2048" + suffix, Median(w.CpuRatio[name]));
  }
  SetVsBestPeer(r, w, "cpu_per_byte_vs_best_peer_w2048");
}

}  // namespace bench
