// check, read and send against the virtual reader: what goes on the line,
// the events listed, the verdict and the exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "ComponentHarness.h"
#include "Probe.h"

namespace {

using namespace headlesstest;

struct TCase {
  const char* Name;
  std::vector<std::string> Reader;  // cardsim's options
  std::vector<std::string> Args;    // cardprobe's, before --device
  int Exit;
  const char* Sent;                   // hex of the '>' event
  std::vector<std::string> Received;  // the '<' events after their direction
  const char* Verdict;                // how the last line begins
  const char* ReaderSaw;              // in cardsim's log
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class CommandTest : public ::testing::TestWithParam<TCase> {};

TEST_P(CommandTest, ListsTheExchangeAndEndsWithItsVerdict) {
  const TCase& c = GetParam();
  TReader reader(c.Reader);
  std::vector<std::string> args = c.Args;
  args.insert(args.end(), {"--device", reader.Device});
  TRun run = RunProbe(args);
  ASSERT_TRUE(run.ExitedWith(c.Exit)) << run.Show();
  ASSERT_GE(run.Lines.size(), 2u) << run.Show();

  auto sent = ParseHumanEvent(run.Lines[0]);
  ASSERT_TRUE(sent) << run.Lines[0];
  EXPECT_EQ(sent->Dir, '>');
  EXPECT_TRUE(sent->Rest.starts_with(std::string(c.Sent) + "  ")) << sent->Rest;
  std::vector<std::string> received;
  double last = sent->Ms;
  for (std::size_t i = 1; i + 1 < run.Lines.size(); ++i) {
    auto event = ParseHumanEvent(run.Lines[i]);
    ASSERT_TRUE(event) << run.Lines[i];
    EXPECT_EQ(event->Dir, '<');
    EXPECT_GE(event->Ms, last) << "events in time order";
    last = event->Ms;
    received.push_back(event->Rest);
  }
  EXPECT_EQ(received, c.Received) << run.Show();
  EXPECT_TRUE(run.Lines.back().starts_with(c.Verdict)) << run.Show();
  EXPECT_NE(reader.Log().find(c.ReaderSaw), std::string::npos) << reader.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(
        TCase{"CheckStatus3", {}, {"check"}, 0, "02 2D 03", {"21  !"}, "status 3 after ", "rx 02 2D 03 (check card)"},
        TCase{"ReadStatus0",
              {"--status", "1E"},
              {"read"},
              0,
              "02 34 00 1C 03",
              {"1E  ."},
              "status 0 after ",
              "rx 02 34 00 1C 03 (read card)"},
        TCase{"SendOneArgument",
              {"--status", "20"},
              {"send", "02 2D 03"},
              0,
              "02 2D 03",
              {"20   "},
              "status 2 after ",
              "rx 02 2D 03 (check card)"},
        TCase{"SendBytesApart",
              {"--status", "1F"},
              {"send", "0x02", "2d", "3"},
              0,
              "02 2D 03",
              {"1F  ."},
              "status 1 after ",
              "rx 02 2D 03 (check card)"},
        TCase{"ExpectMatches",
              {"--status", "1F"},
              {"check", "--expect", "1"},
              0,
              "02 2D 03",
              {"1F  ."},
              "status 1 after ",
              "tx 1F"},
        TCase{"ExpectDiffers",
              {"--status", "1F"},
              {"check", "--expect", "3"},
              1,
              "02 2D 03",
              {"1F  ."},
              "status 1 after ",
              "tx 1F"},
        TCase{"DataIsNoStatus",
              {"--raw", "41 42 43 00 FF"},
              {"read"},
              1,
              "02 34 00 1C 03",
              {"41 42 43 00 FF  ABC.."},
              "reply of 5 bytes, no status after ",
              "tx 41 42 43 00 FF"},
        TCase{"TwoBlanksAreNoStatus",
              {"--raw", "20 20"},
              {"check"},
              1,
              "02 2D 03",
              {"20 20    "},
              "reply of 2 bytes, no status",
              "tx 20 20"},
        // Inside 250 ms the two parts are one block, and a status inside a
        // longer block is none, as in the window.
        TCase{"SplitInsideOneBlock",
              {"--split", "21|41 42", "--gap", "100"},
              {"check"},
              1,
              "02 2D 03",
              {"21 41 42  !AB"},
              "reply of 3 bytes, no status",
              "tx 41 42 (after 100 ms)"},
        // Split over two blocks, the first settles: the command ends on it.
        TCase{"SplitOverTwoBlocks",
              {"--split", "21|41 42", "--gap", "600"},
              {"check"},
              0,
              "02 2D 03",
              {"21  !"},
              "status 3 after ",
              "tx 21"},
        TCase{"SilentReader",
              {"--silent"},
              {"check", "--timeout", "400"},
              1,
              "02 2D 03",
              {},
              "no reply within 400 ms",
              "rx 02 2D 03 (check card)"},
        TCase{"BytesTheReaderIgnores",
              {},
              {"send", "41", "--timeout", "400"},
              1,
              "41",
              {},
              "no reply within 400 ms",
              "rx 41 (ignored)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The verdict says which status was wanted.
TEST(Expect, AMismatchNamesBothDigits) {
  TReader reader({"--status", "20"});
  TRun run = RunProbe({"check", "--expect", "0", "--device", reader.Device});
  ASSERT_TRUE(run.ExitedWith(1)) << run.Show();
  EXPECT_NE(run.Lines.back().find("status 2 after"), std::string::npos) << run.Show();
  EXPECT_TRUE(run.Lines.back().ends_with(", expected 0")) << run.Show();
}

// The line options reach the component: a reader on the same settings
// answers; the settings are checked on the line itself in MonitorTest.
TEST(LineOptions, ACheckAtOtherSettingsStillTalksToTheReader) {
  TReader reader;
  TRun run = RunProbe({"check", "--baud", "19200", "--parity", "even", "--data-bits", "7", "--stop-bits", "2",
                       "--device", reader.Device});
  EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
}

// A signal while waiting for the reply closes the port and ends the
// command at once, with 128 + the signal, as shells report it.
TEST(Signal, EndsAWaitingCommandCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    TReader reader({"--silent"});
    testsupport::TTempTrace trace;  // both workers' last lines show the port was closed
    TProbe probe({"check", "--timeout", "600000", "--device", reader.Device}, {{"PELCOMM_TRACE", trace.Path}});
    auto sent = probe.ReadLine(Deadline);
    ASSERT_TRUE(sent) << testsupport::StatusText(probe.Wait(0ms));
    ASSERT_TRUE(ParseHumanEvent(*sent)) << *sent;
    probe.Signal(sig);
    TRun run = Collect(probe);
    ASSERT_TRUE(run.ExitedWith(128 + sig)) << run.Show();
    ASSERT_EQ(run.Lines.size(), 1u) << run.Show();
    EXPECT_EQ(run.Lines[0], std::string("stopped by SIG") + ::sigabbrev_np(sig) + " before a reply");
    EXPECT_TRUE(trace.Has("Read thread shutting down") && trace.Has("Write thread shutting down"))
        << "the port was not closed: " << run.Show();
  }
}

}  // namespace
