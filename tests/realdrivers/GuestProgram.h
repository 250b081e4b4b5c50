#pragma once
// cardprobe run in the guest as a user runs it without a window: its exit
// status, what it printed, and its lines of the port list.
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Program.h"

namespace guest {

// No display to reach: cardprobe must never need one without a window.
inline const std::vector<testsupport::TEnvChange> NoWindow = {{"QT_QPA_PLATFORM", "none-such"},
                                                              {"DISPLAY", std::nullopt}};

struct TRun {
  std::optional<int> Status;
  std::string Out, Err;
};

// The whole run, to its end (30 s at most).
inline TRun Cardprobe(std::vector<std::string> args) {
  testsupport::TProgram probe(CARDPROBE_PATH, std::move(args), NoWindow);
  TRun run;
  run.Status = probe.Wait(std::chrono::seconds(30));
  run.Out = probe.RestOfOut();
  run.Err = probe.Errors();
  return run;
}

// The line of `list --json` that describes the device, or nothing.
inline std::string LineFor(const std::string& out, const std::string& device) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"device\":\"" + device + "\"") != std::string::npos) return line;
  return {};
}

}  // namespace guest
