#pragma once
// cardprobe and cardsim as processes, the way a script on a production line
// runs them: every run of cardprobe gets a GUI platform that does not exist,
// so a command that loaded one would fail.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Program.h"

#ifndef CARDPROBE_PATH
#error "CARDPROBE_PATH must name the built cardprobe program"
#endif
#ifndef CARDSIM_PATH
#error "CARDSIM_PATH must name the built cardsim program"
#endif

namespace headlesstest {

using namespace std::chrono_literals;
inline constexpr auto Deadline = 30s;  // generous: sanitizer builds start slowly

// The environment of every cardprobe run: no display, no usable GUI
// platform, and COM1 pointing at a path that does not exist unless the test
// names a device.
std::vector<testsupport::TEnvChange> ProbeEnv(std::vector<testsupport::TEnvChange> more = {});

// cardprobe with the given arguments, running.
class TProbe : public testsupport::TProgram {
 public:
  explicit TProbe(std::vector<std::string> args, std::vector<testsupport::TEnvChange> env = {},
                  int standardOutput = -1, int standardError = -1)
      : TProgram(CARDPROBE_PATH, std::move(args), ProbeEnv(std::move(env)), standardOutput, standardError) {}
};

// A finished run of cardprobe.
struct TRun {
  std::optional<int> Status;
  std::string Out, Err;
  std::vector<std::string> Lines;  // Out, line by line
  bool ExitedWith(int code) const { return testsupport::ExitedWith(Status, code); }
  std::string Show() const;        // status, output and errors, for failure messages
};
TRun RunProbe(std::vector<std::string> args, std::vector<testsupport::TEnvChange> env = {});
// Waits for a running one to end and takes what it wrote.
TRun Collect(testsupport::TProgram& probe);

// A cardsim process; Device is its device side.
class TReader {
 public:
  explicit TReader(std::vector<std::string> args = {});
  ~TReader();
  std::string Device;
  // What it logged (rx / tx lines); stops it.
  std::string Log();

 private:
  testsupport::TProgram Process;
  std::optional<std::string> Logged;
};

// The lines of standard error that are the program's own ("cardprobe:
// ..."), without the monitor's "monitoring ..." aside; the component's
// "Time to Exit" is not one.
std::vector<std::string> OwnErrorLines(const std::string& Err);

// One event line of the human output: "   271.3 < 21  !".
struct THumanEvent {
  double Ms = 0;
  char Dir = 0;
  std::string Rest;  // hex and text, or a line error's text
};
std::optional<THumanEvent> ParseHumanEvent(const std::string& line);

// "00 01 .. FF" for bytes From to To.
std::string HexRange(int From, int To);

}  // namespace headlesstest
