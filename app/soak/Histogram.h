#pragma once
// Round times without keeping them: counts in buckets of fixed memory,
// 1 us wide below 1 ms and 1/1024 of their power of two above (0.25 ms at
// a 250 ms round), up to about 19 hours; min, max and mean are exact.
#include <cstddef>
#include <cstdint>
#include <vector>

class TTimeHistogram {
 public:
  TTimeHistogram();

  void Add(double Ms);
  void Merge(const TTimeHistogram& Other);

  std::uint64_t Count() const { return N; }
  double Min() const { return N ? MinMs : 0; }
  double Max() const { return N ? MaxMs : 0; }
  double Mean() const { return N ? SumMs / static_cast<double>(N) : 0; }
  // The time below which the fraction P (0 to 1) of the values lie: the
  // middle of the bucket holding that rank, never outside min and max.
  double Percentile(double P) const;

  // For drawing: each bucket with values, as its lower bound and width in
  // ms and its count, in order.
  struct TBucket {
    double FromMs, WidthMs;
    std::uint64_t Count;
  };
  std::vector<TBucket> Buckets() const;

  static constexpr std::size_t Linear = 1024;    // 1 us buckets below 1.024 ms
  static constexpr unsigned SubBits = 10;        // 1024 buckets per power of two above
  static constexpr unsigned HighestPower = 36;   // 2^36 us: about 19 hours; above, the last bucket
  static std::size_t IndexOf(std::uint64_t Us);
  static std::uint64_t LowerUs(std::size_t Index);
  static std::uint64_t WidthUs(std::size_t Index);

 private:
  std::vector<std::uint32_t> Counts;
  std::uint64_t N = 0;
  double MinMs = 0, MaxMs = 0, SumMs = 0;
};
