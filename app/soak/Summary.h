#pragma once
// What a soak found on one reader (or on all of them): counts by verdict,
// round times as a histogram, the longest run of failures, line errors by
// text, and how often and how long the line was gone. Fixed memory
// whatever the number of rounds.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "soak/Histogram.h"
#include "soak/Round.h"

class TSoakSummary {
 public:
  void Add(const TRoundResult& Round);
  // The port opened again after a lost line; the line was gone so long.
  void AddReopen(double GoneMs);
  // The line is gone at the end of the run, or a stop: its time so far.
  void AddTimeWithoutLine(double GoneMs) { NoLineMs += GoneMs; }
  // Another reader's, for the summary over all: counts and times add up;
  // the longest run of failures is the longest of any one reader.
  void Merge(const TSoakSummary& Other);

  std::uint64_t Rounds() const { return RoundCount; }
  std::uint64_t Passed() const { return ByVerdict[IndexOf(ERoundVerdict::Pass)]; }
  std::uint64_t Failures() const { return RoundCount - Passed(); }
  std::uint64_t Count(ERoundVerdict Verdict) const { return ByVerdict[IndexOf(Verdict)]; }
  const TTimeHistogram& RoundTimes() const { return Times; }
  std::uint64_t LongestFailureRun() const { return Longest; }
  // Texts beyond the first MaxTexts distinct ones are counted under "other".
  const std::map<std::string, std::uint64_t>& LineErrors() const { return Errors; }
  std::uint64_t Reopens() const { return ReopenCount; }
  double TimeWithoutLineMs() const { return NoLineMs; }
  std::uint64_t BytesBefore() const { return Before; }
  // The first round of each verdict: its number and when it started.
  struct TMark {
    std::uint64_t Round = 0;
    double TMs = 0;
  };
  const std::optional<TMark>& First(ERoundVerdict Verdict) const { return Firsts[IndexOf(Verdict)]; }

  static constexpr std::size_t MaxTexts = 32;

 private:
  void CountLineError(const std::string& Text, std::uint64_t Times);

  std::uint64_t RoundCount = 0;
  std::array<std::uint64_t, VerdictCount> ByVerdict{};
  TTimeHistogram Times;
  std::uint64_t Longest = 0, Run = 0;
  std::map<std::string, std::uint64_t> Errors;
  std::uint64_t ReopenCount = 0;
  double NoLineMs = 0;
  std::uint64_t Before = 0;
  std::array<std::optional<TMark>, VerdictCount> Firsts{};
};
