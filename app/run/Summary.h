#pragma once
// The summary of a run on one device, for people and for scripts, written
// the same way by the single run, each device of a run on several and
// each round of a repeated run (see Outcome.h for what it summarises).
#include <cstddef>
#include <string>

#include "run/Outcome.h"

enum class ESummaryForm {
  Single,  // the run's last line: the verdict; JSON without "passed"
  Member,  // one of several devices: "DEVICE: verdict"; JSON starts with
           // "device" and says "passed"
};

// For people: the verdict, after "DEVICE: " for a member.
std::string SummaryText(const TOutcome& Outcome, const std::string& Device, ESummaryForm Form);
// For scripts, one JSON object: {"status":3,"rtt_ms":270.8,"bytes":1,
// "device":"/tmp/reader","error":null,"verdict":"status 3 after 270.8 ms"}
// with "reason" and "errno" before "verdict" for a failed open, and
// "line_note" there for a line that does not run as asked.
std::string SummaryJson(const TOutcome& Outcome, const std::string& Device, ESummaryForm Form);
// The last line for people of a run on several devices.
std::string PassedText(std::size_t Passed, std::size_t Of);
