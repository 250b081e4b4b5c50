// The soak's figures in fixed memory: the histogram's buckets and
// percentiles, the reduced series, the summary's counts.
#include <gtest/gtest.h>

#include <cmath>

#include "soak/Histogram.h"
#include "soak/ReducedSeries.h"
#include "soak/Summary.h"

namespace {

// Checks that a soak's figures stay correct while their memory stays bounded. The histogram sorts
// times into microsecond buckets, the reduced series gathers rounds into a limited number of
// columns, and the summary counts verdicts and error texts. Values are fed in directly, and the
// totals must come out whole after rounding, merging or widening.
TEST(HistogramTest, EveryValueFallsInTheBucketThatCoversItWithinItsResolution) {
  for (std::uint64_t us : {0ull, 1ull, 1023ull, 1024ull, 1025ull, 2047ull, 2048ull, 250000ull, 271317ull,
                           1000000ull, 3600000000ull, (1ull << 36) - 1}) {
    const std::size_t i = TTimeHistogram::IndexOf(us);
    const std::uint64_t low = TTimeHistogram::LowerUs(i), width = TTimeHistogram::WidthUs(i);
    EXPECT_LE(low, us) << us;
    EXPECT_LT(us, low + width) << us;
    // A bucket may be at most 1/1024 of the value wide, but never needs to be under 1 us: at
    // 250000 us that allows about 244 us.
    EXPECT_LE(static_cast<double>(width), std::max(1.0, static_cast<double>(us) / 1024.0)) << us;
    if (i > 0) {
      // Neighbouring buckets must meet without gap or overlap. Bucket 0 is left out, since i - 1
      // would wrap around.
      EXPECT_EQ(TTimeHistogram::LowerUs(i - 1) + TTimeHistogram::WidthUs(i - 1), low) << us;
    }
  }
}

TEST(HistogramTest, PercentilesOfAKnownSpreadAndExactMinMaxMean) {
  TTimeHistogram h;
  // The values are 0.1 ms apart, so the 500th is 300.0, the 900th 340.0 and the 990th 349.0. The
  // percentiles get 0.3 ms of tolerance for the bucket width; the two ends must be the exact
  // extremes.
  for (int i = 1; i <= 1000; ++i) h.Add(250.0 + i * 0.1);  // 250.1 .. 350.0 ms
  EXPECT_EQ(h.Count(), 1000u);
  EXPECT_DOUBLE_EQ(h.Min(), 250.1);
  EXPECT_DOUBLE_EQ(h.Max(), 350.0);
  EXPECT_NEAR(h.Mean(), 300.05, 1e-9);
  EXPECT_NEAR(h.Percentile(0.50), 300.0, 0.3);
  EXPECT_NEAR(h.Percentile(0.90), 340.0, 0.3);
  EXPECT_NEAR(h.Percentile(0.99), 349.0, 0.3);
  EXPECT_DOUBLE_EQ(h.Percentile(1.0), 350.0);
  EXPECT_DOUBLE_EQ(h.Percentile(0.0), 250.1);
}

TEST(HistogramTest, MergedHistogramsAreTheHistogramOfAllValues) {
  TTimeHistogram a, b, all;
  for (int i = 0; i < 500; ++i) {
    a.Add(10 + i);
    b.Add(900 + i * 0.5);
    all.Add(10 + i);
    all.Add(900 + i * 0.5);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  EXPECT_DOUBLE_EQ(a.Min(), all.Min());
  EXPECT_DOUBLE_EQ(a.Max(), all.Max());
  for (double p : {0.1, 0.5, 0.9, 0.99}) EXPECT_DOUBLE_EQ(a.Percentile(p), all.Percentile(p)) << p;
  TTimeHistogram empty;
  EXPECT_EQ(empty.Percentile(0.5), 0);
  // An empty histogram must take over the other's minimum and not keep a 0 of its own.
  empty.Merge(a);
  EXPECT_DOUBLE_EQ(empty.Min(), a.Min());
}

TEST(ReducedSeriesTest, ADaysRoundsStayInItsColumnsWithTheirExtremesAndCounts) {
  TReducedSeries s(1024, 50);
  const double day = 24.0 * 3600 * 1000;
  std::uint64_t rounds = 0, failures = 0;
  for (double t = 0; t < day; t += 28.8) {  // 3 million rounds
    const bool fail = rounds % 1000 == 999;
    s.Add(t, fail ? std::nullopt : std::optional<double>(260 + (rounds % 7)), fail ? ERoundVerdict::NoReply : ERoundVerdict::Pass);
    ++rounds;
    failures += fail;
  }
  EXPECT_LE(s.Columns().size(), s.Capacity());
  // The columns must have widened to span the day: with 1024 of them, each needs at least 86400000
  // / 1024 = 84375 ms.
  EXPECT_GE(s.WidthMs() * static_cast<double>(s.Capacity()), day);
  std::uint64_t counted = 0, noReply = 0;
  float lo = 1e9f, hi = 0;
  for (const auto& c : s.Columns()) {
    counted += c.Rounds();
    noReply += c.ByVerdict[IndexOf(ERoundVerdict::NoReply)];
    // Columns without a timed round have no extremes to compare.
    if (c.Timed) lo = std::min(lo, c.MinMs), hi = std::max(hi, c.MaxMs);
  }
  EXPECT_EQ(counted, rounds);
  EXPECT_EQ(noReply, failures);
  EXPECT_FLOAT_EQ(lo, 260);
  EXPECT_FLOAT_EQ(hi, 266);
}

// Rounds without a reply or a line get no round time, so they must not reach the time histogram.
TRoundResult Round(ERoundVerdict v, double rtt = 270, std::vector<std::string> errors = {}) {
  TRoundResult r;
  r.Verdict = v;
  if (v != ERoundVerdict::NoReply && v != ERoundVerdict::LostLine) r.RttMs = rtt;
  r.LineErrors = std::move(errors);
  return r;
}

TEST(SummaryTest, CountsByVerdictLongestFailureRunAndLineErrorsByText) {
  TSoakSummary s;
  using V = ERoundVerdict;
  // NoReply and two LostLines make the longest failure run, 3; the two line errors added below
  // make only 2. Of the 9 rounds, 3 have no time, which leaves 6 timed.
  for (V v : {V::Pass, V::NoReply, V::LostLine, V::LostLine, V::Pass, V::WrongStatus, V::Pass})
    s.Add(Round(v));
  s.Add(Round(V::LineError, 270, {"Comm Event: CE_FRAME, EvtMask = 8", "Comm Event: CE_FRAME, EvtMask = 8"}));
  s.Add(Round(V::LineError, 270, {"Comm Event: CE_BREAK, EvtMask = 64"}));
  s.AddReopen(1200);
  s.AddTimeWithoutLine(300);
  EXPECT_EQ(s.Rounds(), 9u);
  EXPECT_EQ(s.Passed(), 3u);
  EXPECT_EQ(s.Failures(), 6u);
  EXPECT_EQ(s.Count(V::LostLine), 2u);
  EXPECT_EQ(s.Count(V::LineError), 2u);
  EXPECT_EQ(s.LongestFailureRun(), 3u);
  EXPECT_EQ(s.RoundTimes().Count(), 6u);  // no time without a reply
  EXPECT_EQ(s.LineErrors().at("Comm Event: CE_FRAME, EvtMask = 8"), 2u);
  EXPECT_EQ(s.LineErrors().at("Comm Event: CE_BREAK, EvtMask = 64"), 1u);
  EXPECT_EQ(s.Reopens(), 1u);
  // The 1200 ms of the reopening and the 300 ms added separately make 1500, but only the first
  // counts as a reopen.
  EXPECT_DOUBLE_EQ(s.TimeWithoutLineMs(), 1500);

  TSoakSummary all;
  all.Merge(s);
  all.Merge(s);
  EXPECT_EQ(all.Rounds(), 18u);
  // Merging adds the counts but takes the larger of the two failure runs, so 3 stays 3.
  EXPECT_EQ(all.LongestFailureRun(), 3u);
  EXPECT_EQ(all.LineErrors().at("Comm Event: CE_FRAME, EvtMask = 8"), 4u);
}

TEST(SummaryTest, ALineOfEverChangingTextsKeepsABoundedTable) {
  TSoakSummary s;
  for (int i = 0; i < 1000; ++i) s.Add(Round(ERoundVerdict::LineError, 270, {"Comm Event: odd " + std::to_string(i)}));
  // The one entry beyond MaxTexts is "other", which collects the texts that no longer fit, so the
  // counts still add up to 1000.
  EXPECT_LE(s.LineErrors().size(), TSoakSummary::MaxTexts + 1);
  std::uint64_t total = 0;
  for (const auto& [text, n] : s.LineErrors()) total += n;
  EXPECT_EQ(total, 1000u);
  EXPECT_GT(s.LineErrors().at("other"), 0u);
}

}  // namespace
