/*
 * Runs cardprobe and cardsim as child processes and turns what they print into values a test can
 * compare. RunProbe starts a TProbe and passes it to Collect, which waits for the end before it
 * takes the output; a test that must act during the run holds the TProbe itself and calls Collect
 * last. A TReader keeps one cardsim going until Log or the destructor stops it. The remaining
 * helpers work on text alone.
 */
#include "Probe.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <regex>
#include <sstream>

namespace headlesstest {

std::vector<testsupport::TEnvChange> ProbeEnv(std::vector<testsupport::TEnvChange> more) {
  std::vector<testsupport::TEnvChange> env{
      {"QT_QPA_PLATFORM", "no-such-platform"},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"PELCOMM_COM1", "/nonexistent/cardprobe-test-com1"},
      {"PELCOMM_TRACE", std::nullopt},
      {"PELCOMM_DEBUG", std::nullopt},
  };
  // An entry replaces the default of the same name, so no name stands twice in the result; of two
  // entries in more with one name, the last wins.
  for (auto& m : more) {
    std::erase_if(env, [&](const testsupport::TEnvChange& e) { return e.Name == m.Name; });
    env.push_back(std::move(m));
  }
  return env;
}

std::string TRun::Show() const {
  return testsupport::StatusText(Status) + "\n--- stdout:\n" + Out + "--- stderr:\n" + Err;
}

TRun RunProbe(std::vector<std::string> args, std::vector<testsupport::TEnvChange> env) {
  TProbe probe(std::move(args), std::move(env));
  return Collect(probe);
}

TRun Collect(testsupport::TProgram& probe) {
  TRun run;
  run.Status = probe.Wait(Deadline);
  run.Out = probe.RestOfOut();
  run.Err = probe.Errors();
  std::size_t start = 0;
  // A final newline adds no empty line, and a last line without one is kept: "a\nb" and "a\nb\n"
  // both give "a" and "b".
  while (start < run.Out.size()) {
    std::size_t nl = run.Out.find('\n', start);
    if (nl == std::string::npos) nl = run.Out.size();
    run.Lines.push_back(run.Out.substr(start, nl - start));
    start = nl + 1;
  }
  return run;
}

TReader::TReader(std::vector<std::string> args) : Process(CARDSIM_PATH, std::move(args)) {
  auto device = Process.ReadLine(Deadline);
  // The failure is recorded but nothing is thrown: the test goes on with an empty Device.
  if (!device) {
    ADD_FAILURE() << "cardsim did not start: " << Process.Errors();
    return;
  }
  Device = *device;
}

TReader::~TReader() { Log(); }

std::string TReader::Log() {
  // The first call stops cardsim and waits, so that the log is complete; later calls, the
  // destructor's among them, return the kept text.
  if (!Logged) {
    Process.Signal(SIGTERM);
    Process.Wait(Deadline);
    Logged = Process.Errors();
  }
  return *Logged;
}

std::vector<std::string> OwnErrorLines(const std::string& Err) {
  std::vector<std::string> lines;
  std::istringstream in(Err);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("cardprobe: ") && !line.starts_with("cardprobe: monitoring ")) lines.push_back(line);
  return lines;
}

std::optional<THumanEvent> ParseHumanEvent(const std::string& line) {
  // Only the head goes through the regex: libstdc++ matches ".*" by recursion,
  // which a block's hex of several kilobytes takes past the stack under ASan.
  static const std::regex head(R"( *([0-9]+\.[0-9]) ([<>!]) )");
  std::smatch m;
  // match_continuous ties the head to the start of the line. "   271.3 < 21  !" gives 271.3, '<'
  // and the rest "21  !".
  if (!std::regex_search(line, m, head, std::regex_constants::match_continuous)) return std::nullopt;
  const std::string rest = m.suffix().str();
  if (rest.find('\n') != std::string::npos) return std::nullopt;
  return THumanEvent{std::stod(m[1].str()), m[2].str()[0], rest};
}

std::string HexRange(int From, int To) {
  std::string hex;
  for (int b = From; b <= To; ++b) {
    // Two digits and the closing zero fit for bytes 0 to 255; From above To gives an empty string.
    char piece[4];
    std::snprintf(piece, sizeof piece, "%02X", b);
    if (!hex.empty()) hex += ' ';
    hex += piece;
  }
  return hex;
}

}  // namespace headlesstest
