#pragma once
// A soak in writing: each round and each summary as a JSON object for
// scripts and as lines for people.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/Outcome.h"
#include "soak/Round.h"
#include "soak/Summary.h"

// {"device":"/dev/pts/3","round":17,"t_ms":4610.2,"verdict":"no reply",
//  "status":null,"rtt_ms":null,"answer_ms":null,"hex":"","line_errors":[],
//  "bytes_before":0}
std::string SoakRoundJson(const std::string& Device, const TRoundResult& Round);
// The same appended to Into, which keeps its capacity from round to round.
void AppendSoakRoundJson(std::string& Into, std::string_view Device, const TRoundResult& Round);
// "/dev/pts/3  round 17 at 4.6 s: no reply"
std::string SoakRoundText(const std::string& Device, const TRoundResult& Round);

// Who a summary is of: one reader, or all of them (Readers > 0).
struct TSoakSubject {
  std::string Device;     // empty for the summary over all
  bool Passed = false;    // the reader (or every reader) passed
  std::optional<TOpenFailure> Unopened;
  std::size_t Readers = 0, ReadersPassed = 0;  // for the summary over all
};

// One JSON object: {"summary":true,"device":...,"passed":true,"rounds":N,
// "rounds_passed":N,"failures":{"no_reply":0,...},"round_ms":{"min":..,
// "p50":..,"p90":..,"p99":..,"max":..,"mean":..},"answer_ms":{...},
// "longest_failure_run":0,"line_errors":{TEXT:N},"reopens":0,
// "no_line_ms":0.0,"bytes_before":0,"error":null}
std::string SoakSummaryJson(const TSoakSubject& Subject, const TSoakSummary& Summary);
// A few lines for people, the first naming the subject and its verdict.
std::vector<std::string> SoakSummaryText(const TSoakSubject& Subject, const TSoakSummary& Summary);
