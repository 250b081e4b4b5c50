/*
 * Counts round times in a fixed set of buckets, so memory does not grow with the values. Add and
 * Merge fill the counts; Percentile and Buckets walk them upwards, relying on a higher index
 * meaning longer times. IndexOf, LowerUs and WidthUs share one layout and must change together.
 */
#include "soak/Histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {
constexpr std::size_t Sub = std::size_t{1} << TTimeHistogram::SubBits;
constexpr unsigned FirstPower = std::bit_width(TTimeHistogram::Linear) - 1;  // 10
constexpr std::size_t BucketCount = TTimeHistogram::Linear + (TTimeHistogram::HighestPower - FirstPower) * Sub;
}  // namespace

TTimeHistogram::TTimeHistogram() : Counts(BucketCount, 0) {}

// 250000 us has power 17; shifted right by 7 it is 1953, so sub is 929 and the index 1024 + 7 *
// 1024 + 929 = 9121.
std::size_t TTimeHistogram::IndexOf(std::uint64_t Us) {
  if (Us < Linear) return static_cast<std::size_t>(Us);
  const unsigned power = std::bit_width(Us) - 1;
  if (power >= HighestPower) return BucketCount - 1;
  const std::size_t sub = static_cast<std::size_t>(Us >> (power - SubBits)) - Sub;
  return Linear + (power - FirstPower) * Sub + sub;
}

std::uint64_t TTimeHistogram::LowerUs(std::size_t Index) {
  if (Index < Linear) return Index;
  // Undoes IndexOf: 9121 gives power 17 and 1953 << 7 = 249984 us, in a bucket 128 us wide.
  const std::size_t k = Index - Linear;
  const unsigned power = FirstPower + static_cast<unsigned>(k / Sub);
  return static_cast<std::uint64_t>(Sub + k % Sub) << (power - SubBits);
}

std::uint64_t TTimeHistogram::WidthUs(std::size_t Index) {
  if (Index < Linear) return 1;
  const unsigned power = FirstPower + static_cast<unsigned>((Index - Linear) / Sub);
  return std::uint64_t{1} << (power - SubBits);
}

void TTimeHistogram::Add(double Ms) {
  if (!(Ms >= 0)) Ms = 0;  // NaN and the impossible negative alike
  // The cap keeps the cast within 64 bits, even for infinity.
  const double us = std::min(Ms * 1000.0, 1e18);
  ++Counts[IndexOf(static_cast<std::uint64_t>(us))];
  if (N == 0 || Ms < MinMs) MinMs = Ms;
  if (N == 0 || Ms > MaxMs) MaxMs = Ms;
  SumMs += Ms;
  ++N;
}

void TTimeHistogram::Merge(const TTimeHistogram& Other) {
  if (Other.N == 0) return;
  for (std::size_t i = 0; i < Counts.size(); ++i) Counts[i] += Other.Counts[i];
  // An empty histogram's 0 is no real minimum, so Other's is taken.
  MinMs = N ? std::min(MinMs, Other.MinMs) : Other.MinMs;
  MaxMs = N ? std::max(MaxMs, Other.MaxMs) : Other.MaxMs;
  SumMs += Other.SumMs;
  N += Other.N;
}

double TTimeHistogram::Percentile(double P) const {
  if (N == 0) return 0;
  P = std::clamp(P, 0.0, 1.0);
  // Of 5 values, P = 0.5 gives ceil(2.5) = 3, the third smallest; P = 0 still asks for the first.
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(P * static_cast<double>(N))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < Counts.size(); ++i) {
    seen += Counts[i];
    if (seen >= rank) {
      const double middle = (static_cast<double>(LowerUs(i)) + static_cast<double>(WidthUs(i)) / 2) / 1000.0;
      // A lone 5 ms lies in the bucket from 5.000 to 5.004 ms; the clamp brings its middle, 5.002,
      // back to 5.
      return std::clamp(middle, MinMs, MaxMs);
    }
  }
  return MaxMs;
}

std::vector<TTimeHistogram::TBucket> TTimeHistogram::Buckets() const {
  std::vector<TBucket> buckets;
  for (std::size_t i = 0; i < Counts.size(); ++i)
    if (Counts[i])
      buckets.push_back({static_cast<double>(LowerUs(i)) / 1000.0, static_cast<double>(WidthUs(i)) / 1000.0, Counts[i]});
  return buckets;
}
