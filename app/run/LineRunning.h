#pragma once
// What the open line runs, the same for every face: the component's
// read-back of its four settings and, where a driver reads back a rate its
// adapter cannot make, the adapter's own rate and why (ports::LineRateOf).
// One sentence says how the line differs from what was asked; the window
// shows it in its status line, the commands on standard error and in the
// --json summary ("line_note"), the component in its trace.
#include <string>

#include "PelComm32.h"
#include "ports/LineRate.h"

struct TLineRunning {
  ports::TLineRate Rate;   // the rate on the wire, with the adapter's note
  std::string Difference;  // "" when the line runs as asked
};

// After a successful open of Port; Sys is where sysfs is (a test's tree).
TLineRunning LineRunningOf(const pelcomm::TPelComm32& Port, const std::string& Sys = "/sys");
