/*
 * Add brings a round into the column its start time falls in, halving the columns first for as
 * long as that time lies past their end. Both steps add up through Join.
 */
#include "soak/ReducedSeries.h"

#include <algorithm>
#include <cmath>

std::uint64_t TReducedSeries::TColumn::Rounds() const {
  std::uint64_t n = 0;
  for (std::uint32_t c : ByVerdict) n += c;
  return n;
}

// Most is made even and at least 2, so a full set halves into whole pairs: 1023 gives 1022, and 1
// gives 2.
TReducedSeries::TReducedSeries(std::size_t Columns, double FirstWidthMs)
    : Most(std::max<std::size_t>(Columns & ~std::size_t{1}, 2)), Width(FirstWidthMs > 0 ? FirstWidthMs : 1) {
  Cols.assign(Most, TColumn{});
}

namespace {
void Join(TReducedSeries::TColumn& Into, const TReducedSeries::TColumn& From) {
  // Without a timed round, From's zeros are no measurement and would pull the minimum down to 0.
  if (From.Timed) {
    Into.MinMs = Into.Timed ? std::min(Into.MinMs, From.MinMs) : From.MinMs;
    Into.MaxMs = Into.Timed ? std::max(Into.MaxMs, From.MaxMs) : From.MaxMs;
    Into.Timed += From.Timed;
  }
  for (std::size_t v = 0; v < VerdictCount; ++v) Into.ByVerdict[v] += From.ByVerdict[v];
}
}  // namespace

void TReducedSeries::Halve() {
  // Rounded up, so an odd last column is kept without a partner: 5 used become 3.
  const std::size_t half = (Used + 1) / 2;
  for (std::size_t i = 0; i < half; ++i) {
    TColumn joined = Cols[2 * i];
    if (2 * i + 1 < Used) Join(joined, Cols[2 * i + 1]);
    Cols[i] = joined;
  }
  for (std::size_t i = half; i < Used; ++i) Cols[i] = TColumn{};
  Used = half;
  Width *= 2;
}

void TReducedSeries::Add(double TMs, std::optional<double> RoundMs, ERoundVerdict Verdict) {
  // Written as a negation so that NaN, which fails every comparison, becomes 0 as negative times
  // do.
  if (!(TMs >= 0)) TMs = 0;
  while (TMs >= Width * static_cast<double>(Most)) Halve();
  // With 1024 columns of 50 ms, a round at 51200 ms is the first not to fit: the width becomes 100
  // and the index 512.
  const auto at = static_cast<std::size_t>(TMs / Width);
  Used = std::max(Used, at + 1);
  TColumn one;
  if (RoundMs) {
    one.MinMs = one.MaxMs = static_cast<float>(*RoundMs);
    one.Timed = 1;
  }
  one.ByVerdict[IndexOf(Verdict)] = 1;
  Join(Cols[at], one);
}
