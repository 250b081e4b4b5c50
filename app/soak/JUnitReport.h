#pragma once
// A soak as JUnit XML, the form CI systems show: one test suite per reader,
// one test case per kind of failure a round can have ("every round got a
// reply", "the line was kept", ...), failing with how many rounds failed so
// and the first of them; the figures (rounds, round times, re-opens) as
// the suite's properties. Test cases of fixed names, not one per round:
// a dashboard then shows the same few cases run after run, and a day's
// millions of rounds do not bury it.
#include <optional>
#include <string>
#include <vector>

#include "run/Outcome.h"
#include "soak/Plan.h"
#include "soak/Summary.h"

struct TJUnitReader {
  std::string Device;
  const TSoakSummary* Summary = nullptr;
  bool Passed = false;
  std::optional<TOpenFailure> Unopened;
};

std::string JUnitXml(const std::vector<TJUnitReader>& Readers, const TSoakPlan& Plan, double ElapsedMs);

// Written whole or not at all (through a temporary file beside it);
// false with the reason in Error.
bool WriteReportFile(const std::string& Path, const std::string& Text, std::string& Error);

// Text as XML takes it in an attribute or element: escaped, and bytes that
// are not UTF-8 or not allowed in XML shown as U+FFFD.
std::string XmlText(const std::string& Text);
