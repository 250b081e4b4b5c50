// A line that does not run what was asked is said once: on standard error
// ("cardprobe: DEVICE: the line runs ...") and as "line_note" in the --json
// summary; the run goes on as it would. A pseudo-terminal keeps 8N1 and the
// rate and stop bits asked; over socket:// nothing is set at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Probe.h"
#include "Ser2net.h"

namespace {

using namespace headlesstest;

std::vector<std::string> NoteLines(const TRun& run, const std::string& device) {
  std::vector<std::string> notes;
  for (const std::string& line : OwnErrorLines(run.Err))
    if (line.starts_with("cardprobe: " + device + ": the line runs")) notes.push_back(line);
  return notes;
}

}  // namespace

TEST(LineNote, SaidOnStandardErrorAndInTheJsonSummary) {
  const struct {
    const char* What;
    std::vector<std::string> Args;
    std::string Sentence;  // "" when the line runs as asked
  } cases[] = {
      {"8N1", {}, ""},
      {"7E1", {"--data-bits", "7", "--parity", "even"},
       "the line runs 9600 8N1, not the 9600 7E1 asked: the device kept 8 data bits and no parity"},
      {"4N1", {"--data-bits", "4"},
       "the line runs 9600 8N1, not the 9600 4N1 asked: there are no 4-bit characters, so 5 were set; the device "
       "kept 8 data bits"},
      {"8N2 at 19200", {"--baud", "19200", "--stop-bits", "2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TReader reader;
    for (bool json : {false, true}) {
      std::vector<std::string> args{"check"};
      args.insert(args.end(), c.Args.begin(), c.Args.end());
      if (json) args.push_back("--json");
      args.insert(args.end(), {"--device", reader.Device});
      TRun run = RunProbe(args);
      ASSERT_TRUE(run.ExitedWith(0)) << run.Show();  // the reader still answers
      const std::vector<std::string> notes = NoteLines(run, reader.Device);
      if (c.Sentence.empty()) {
        EXPECT_TRUE(notes.empty()) << run.Show();
      } else {
        EXPECT_EQ(notes, std::vector<std::string>{"cardprobe: " + reader.Device + ": " + c.Sentence}) << run.Show();
      }
      if (!json) continue;
      ASSERT_FALSE(run.Lines.empty()) << run.Show();
      const std::string& summary = run.Lines.back();
      if (c.Sentence.empty())
        EXPECT_EQ(summary.find("\"line_note\""), std::string::npos) << summary;
      else
        EXPECT_NE(summary.find(",\"line_note\":\"" + c.Sentence + "\",\"verdict\":"), std::string::npos) << summary;
    }
  }
}

// The run on several devices says it for each device that differs.
TEST(LineNote, EachDeviceOfARunOnSeveralSaysItsOwn) {
  TReader first, second;
  TRun run = RunProbe({"check", "--json", "--data-bits", "7", "--parity", "odd", "--device", first.Device, "--device",
                       second.Device});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  const std::string sentence = "the line runs 9600 8N1, not the 9600 7O1 asked: the device kept 8 data bits and no parity";
  for (const std::string& device : {first.Device, second.Device}) {
    EXPECT_EQ(NoteLines(run, device), std::vector<std::string>{"cardprobe: " + device + ": " + sentence}) << run.Show();
    bool found = false;
    for (const std::string& line : run.Lines)
      found = found || (line.starts_with("{\"device\":\"" + device + "\"") &&
                        line.find("\"line_note\":\"" + sentence + "\"") != std::string::npos);
    EXPECT_TRUE(found) << run.Show();
  }
}

// socket:// sends no settings: every run says the line keeps the server's.
TEST(LineNote, ASocketUrlSaysTheLineKeepsTheServers) {
  TReader reader;
  testsupport::TSer2net server(reader.Device, testsupport::TSer2net::TAccepter::RawTcp);
  TRun run = RunProbe({"check", "--json", "--device", server.Url()});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  const std::string sentence = "the line runs the server's settings, not the 9600 8N1 asked: socket:// sends none";
  EXPECT_EQ(NoteLines(run, server.Url()), std::vector<std::string>{"cardprobe: " + server.Url() + ": " + sentence})
      << run.Show();
  ASSERT_FALSE(run.Lines.empty());
  EXPECT_NE(run.Lines.back().find("\"line_note\":\"" + sentence + "\""), std::string::npos) << run.Show();
}

// A soak says it once per reader, at its first open, as a single run does.
TEST(LineNote, ASoakSaysItOnceAtTheFirstOpen) {
  TReader reader;
  TRun run = RunProbe({"check", "--repeat", "2", "--data-bits", "7", "--parity", "even", "--device", reader.Device});
  ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
  EXPECT_EQ(NoteLines(run, reader.Device),
            std::vector<std::string>{"cardprobe: " + reader.Device +
                                     ": the line runs 9600 8N1, not the 9600 7E1 asked: the device kept 8 data bits "
                                     "and no parity"})
      << run.Show();
}
