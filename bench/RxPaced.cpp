// Real line rates: every port's master written at the byte rate of a
// serial line (ten bits a byte) in the pieces a USB adapter hands over
// (one full-speed packet of 64 bytes less its two status bytes), for 1, 8
// and 64 readers at once; the component's CPU per byte beside the plain
// loop's and libserialport's, each run in turn within a round.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Figures.h"
#include "RxMany.h"
#include "RxRun.h"

namespace bench {

namespace {

constexpr std::size_t AdapterChunk = 62;
constexpr unsigned Rates[] = {115200, 460800, 921600};
constexpr int Readers[] = {1, 8, 64};

struct TPacedReader {
  const char* Name;
  TManyRun (*Run)(const TManyFeed&);
};

}  // namespace

void BenchPaced(const TSizes& z, TReport& r) {
  std::vector<TPacedReader> readers = {{"plain", ManyPlain}, {"component", ManyComponent}};
  if (HaveLibSerialPort()) readers.push_back({"libserialport", ManyLibSerialPort});
  std::map<int, double> worst;  // readers -> the largest ratio over the rates
  for (unsigned rate : Rates) {
    const double bytesPerS = rate / 10.0;
    for (int n : Readers) {
      const TManyFeed feed{n, static_cast<std::uint64_t>(bytesPerS * z.PacedS), AdapterChunk,
                           AdapterChunk / bytesPerS, z.PacedS * 2 + 5};
      std::map<std::string, std::vector<double>> cpu;
      std::vector<double> vsBest, vsPlain;
      for (int round = 0; round < z.RxRounds; ++round) {
        std::map<std::string, double> of;
        for (const TPacedReader& reader : readers) {
          TManyRun run = reader.Run(feed);
          Require(run.Bytes >= feed.Each * static_cast<std::uint64_t>(n) * 9 / 10,
                  std::string(reader.Name) + " fell behind the line");
          of[reader.Name] = run.CpuSPerGiB;
          cpu[reader.Name].push_back(run.CpuSPerGiB);
        }
        double best = of["plain"];
        if (of.count("libserialport")) best = std::min(best, of["libserialport"]);
        vsBest.push_back(of["component"] / best);
        vsPlain.push_back(of["component"] / of["plain"]);
        std::fprintf(Log, "  paced %u bit/s, %d readers, round %d:", rate, n, round + 1);
        for (const auto& [name, s] : of) std::fprintf(Log, " %s %.1f s/GiB;", name.c_str(), s);
        std::fprintf(Log, " component / best %.2f\n", vsBest.back());
      }
      const std::string key = "paced_" + std::to_string(rate) + "_" + std::to_string(n);
      r.Set(key + "_cpu_s_per_gib", Median(cpu["component"]));
      r.Set(key + "_cpu_s_per_gib_raw", Median(cpu["plain"]));
      if (cpu.count("libserialport")) r.Set(key + "_cpu_s_per_gib_libserialport", Median(cpu["libserialport"]));
      r.Set(key + "_cpu_ratio", Median(vsPlain));
      r.Set("paced_cpu_vs_best_peer_" + std::to_string(rate) + "_" + std::to_string(n), Median(vsBest));
      worst[n] = std::max(worst[n], Median(vsBest));
    }
  }
  r.Set("paced_seconds_per_run", z.PacedS);
  r.Set("paced_chunk_bytes", static_cast<double>(AdapterChunk));
  for (const auto& [n, ratio] : worst) r.Set("paced_cpu_vs_best_peer_" + std::to_string(n), ratio);
}

}  // namespace bench
