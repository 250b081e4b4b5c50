// --transcript with a command: the same events as the output, appended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Probe.h"
#include "PtyPair.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Transcript, HoldsTheEventsOfEachRunInTheChosenForm) {
  testsupport::TTempDir temp;
  ASSERT_FALSE(temp.Path.empty());
  TReader reader({"--status", "20"});
  for (const char* name : {"session.log", "session.jsonl"}) {
    SCOPED_TRACE(name);
    const std::string path = temp / name;
    const bool json = std::string(name).ends_with(".jsonl");
    std::string expected;
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args{"check", "--transcript", path, "--device", reader.Device};
      if (json) args.push_back("--json");
      TRun run = RunProbe(args);
      ASSERT_TRUE(run.ExitedWith(0)) << run.Show();
      ASSERT_EQ(run.Lines.size(), 3u) << run.Show();
      // The events as printed, without the verdict or summary.
      expected += run.Lines[0] + "\n" + run.Lines[1] + "\n";
    }
    EXPECT_EQ(FileText(path), expected);
  }
}

TEST(Transcript, AFileThatCannotBeWrittenIsAUsageErrorBeforeTheOpen) {
  TReader reader;
  TRun run = RunProbe({"check", "--transcript", "/nonexistent/dir/t.log", "--device", reader.Device});
  EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
  EXPECT_NE(run.Err.find("transcript /nonexistent/dir/t.log: No such file or directory"), std::string::npos)
      << run.Show();
  EXPECT_EQ(reader.Log().find("rx"), std::string::npos) << "nothing was sent";
}

// The window takes --transcript too; with a file it cannot write it says so
// and never shows itself.
TEST(Transcript, TheWindowRefusesAFileItCannotWrite) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--transcript", "/nonexistent/dir/w.log"},
                                        {"-platform", "offscreen", "--transcript", "/nonexistent/dir/w.log"}}) {
    SCOPED_TRACE(args[0]);
    TRun run = RunProbe(args, {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_NE(run.Err.find("transcript /nonexistent/dir/w.log: No such file or directory"), std::string::npos)
        << run.Show();
  }
}

// A FIFO that nobody reads would hold the open for good: it is refused at
// once, by either face, before anything is sent.
TEST(Transcript, AFifoThatNobodyReadsIsRefusedAtTheStart) {
  testsupport::TTempDir temp;
  ASSERT_FALSE(temp.Path.empty());
  const std::string fifo = temp / "unread.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  TReader reader;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"check", "--device", reader.Device}, {"-platform", "offscreen"}}) {
    SCOPED_TRACE(args[0]);
    args.insert(args.end(), {"--transcript", fifo});
    TRun run = RunProbe(args, {{"QT_QPA_PLATFORM", "offscreen"}});
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_NE(run.Err.find("cardprobe: transcript " + fifo + ": a FIFO that nobody reads (start its reader first)\n"),
              std::string::npos)
        << run.Show();
  }
  EXPECT_EQ(reader.Log().find("rx"), std::string::npos) << "nothing was sent";
}

// A transcript whose folder goes away mid-run keeps nothing: that is said,
// and the run ends as for a transcript that cannot be written; so does a
// run that removes it and then sees nothing more.
TEST(Transcript, AFileRemovedMidRunIsAFailedTranscript) {
  for (const bool moreAfter : {true, false}) {
    SCOPED_TRACE(moreAfter ? "more data after the removal" : "nothing after the removal");
    testsupport::TTempDir temp;
    const std::string folder = temp / "records";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = folder + "/t.log";
    testsupport::TPtyPair pty;
    TProbe probe({"monitor", "--device", pty.SlavePath(), "--transcript", path, "--for", moreAfter ? "20000" : "300"});
    auto said = probe.ReadErrorLine(Deadline);
    ASSERT_TRUE(said && said->starts_with("cardprobe: monitoring ")) << said.value_or("no line");
    pty.Write("one", 3);
    ASSERT_TRUE(probe.ReadLine(Deadline)) << "no event for the first block";
    std::filesystem::remove_all(folder);
    if (moreAfter) pty.Write("two", 3);
    TRun run = Collect(probe);
    EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
    EXPECT_NE(run.Err.find("cardprobe: transcript " + path +
                           ": the file was removed while in use (it or its folder): what it held is gone"),
              std::string::npos)
        << run.Show();
  }
}

}  // namespace
