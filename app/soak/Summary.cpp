/*
 * Add takes in one reader's rounds in order, and Merge joins finished counts of several; both file
 * line errors through CountLineError, which bounds the map.
 */
#include "soak/Summary.h"

#include <algorithm>

void TSoakSummary::CountLineError(const std::string& Text, std::uint64_t Times) {
  auto it = Errors.find(Text);
  // With 32 texts held, a new one goes to "other", which may be the 33rd entry; known texts still
  // count under their own name.
  if (it == Errors.end() && Errors.size() >= MaxTexts) it = Errors.try_emplace("other", 0).first;
  if (it == Errors.end()) it = Errors.emplace(Text, 0).first;
  it->second += Times;
}

void TSoakSummary::Add(const TRoundResult& Round) {
  ++RoundCount;
  ++ByVerdict[IndexOf(Round.Verdict)];
  if (!Firsts[IndexOf(Round.Verdict)]) Firsts[IndexOf(Round.Verdict)] = TMark{Round.Round, Round.TMs};
  if (Round.RttMs) Times.Add(*Round.RttMs);
  // Fail, fail, pass, fail leaves Run at 1 and Longest at 2.
  Run = Round.Passed() ? 0 : Run + 1;
  Longest = std::max(Longest, Run);
  for (const std::string& text : Round.LineErrors) CountLineError(text, 1);
  Before += Round.BytesBefore;
}

void TSoakSummary::AddReopen(double GoneMs) {
  ++ReopenCount;
  NoLineMs += GoneMs;
}

void TSoakSummary::Merge(const TSoakSummary& Other) {
  RoundCount += Other.RoundCount;
  for (std::size_t v = 0; v < VerdictCount; ++v) {
    ByVerdict[v] += Other.ByVerdict[v];
    // Keeps the earlier start of the two; on a tie this summary's own mark stays.
    if (!Firsts[v] || (Other.Firsts[v] && Other.Firsts[v]->TMs < Firsts[v]->TMs)) Firsts[v] = Other.Firsts[v];
  }
  Times.Merge(Other.Times);
  Longest = std::max(Longest, Other.Longest);
  for (const auto& [text, times] : Other.Errors) CountLineError(text, times);
  ReopenCount += Other.ReopenCount;
  NoLineMs += Other.NoLineMs;
  Before += Other.Before;
}
