#pragma once
// Every round over time for a picture, in fixed memory: the run is cut in
// columns of equal time, each keeping the shortest and longest round time
// in it and its rounds by verdict. When the run outgrows the columns, each
// pair of neighbours becomes one column twice as wide, so a day's soak
// takes no more room than a minute's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "soak/Verdict.h"

class TReducedSeries {
 public:
  struct TColumn {
    float MinMs = 0, MaxMs = 0;       // of the rounds with a round time
    std::uint32_t Timed = 0;          // rounds with a round time
    std::array<std::uint32_t, VerdictCount> ByVerdict{};
    std::uint64_t Rounds() const;
  };

  explicit TReducedSeries(std::size_t Columns = 1024, double FirstWidthMs = 50);

  // A round that started at TMs since the run started.
  void Add(double TMs, std::optional<double> RoundMs, ERoundVerdict Verdict);

  // Column i covers [i * WidthMs, (i + 1) * WidthMs); only those up to the
  // last round are there.
  double WidthMs() const { return Width; }
  std::span<const TColumn> Columns() const { return {Cols.data(), Used}; }
  std::size_t Capacity() const { return Most; }

 private:
  void Halve();

  std::size_t Most;
  double Width;
  std::vector<TColumn> Cols;  // all of them made at once: the memory is taken at the start
  std::size_t Used = 0;
};
