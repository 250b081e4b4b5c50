// An output that cannot be written is never a pass: check, read, send and
// monitor with standard output on a full disk or a closed pipe, or the
// transcript on a full disk, end with 4 and say so in one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Pipe.h"
#include "Probe.h"
#include "PtyPair.h"

namespace {

using namespace headlesstest;

struct TSink {
  const char* Name;
  enum { FullDisk, ClosedPipe, FullTranscript } Kind;
  const char* Said;
};

TEST(Output, AFailedWriteEndsEveryCommandWithFourAndOneLine) {
  const TSink sinks[] = {
      {"standard output on /dev/full", TSink::FullDisk, "cardprobe: standard output: No space left on device"},
      {"standard output on a closed pipe", TSink::ClosedPipe, "cardprobe: standard output: Broken pipe"},
      {"transcript on /dev/full", TSink::FullTranscript, "cardprobe: transcript /dev/full: No space left on device"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"check"}, {"read"}, {"send", "02", "2D", "03"}, {"check", "--json"}, {"monitor", "--for", "2000"}};
  TReader reader;
  for (const TSink& sink : sinks) {
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(std::string(sink.Name) + ": " + args[0] + (args.size() > 1 ? " " + args[1] : ""));
      // The monitor is sent a block of the test's own once it listens.
      const bool monitor = args[0] == "monitor";
      testsupport::TPtyPair pty;
      args.insert(args.end(), {"--device", monitor ? pty.SlavePath() : reader.Device});
      int out = -1;
      testsupport::TPipe pipe;
      if (sink.Kind == TSink::FullDisk) out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (sink.Kind == TSink::ClosedPipe) {
        pipe.CloseRead();
        out = pipe.Write();
      }
      if (sink.Kind == TSink::FullTranscript) args.insert(args.end(), {"--transcript", "/dev/full"});
      TProbe probe(args, {}, out);
      if (sink.Kind == TSink::FullDisk) ::close(out);
      pipe.CloseWrite();
      if (monitor) {
        ASSERT_TRUE(probe.ReadErrorLine(Deadline)) << "monitor never said it was listening";
        pty.Write("x", 1);
      }
      TRun run = Collect(probe);
      EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
      EXPECT_EQ(OwnErrorLines(run.Err), std::vector<std::string>{sink.Said}) << run.Show();
    }
  }
}

// The help and the version are output as well.
TEST(Output, HelpAndVersionOnAFullDiskEndWithFour) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    TProbe probe({option}, {}, full);
    ::close(full);
    TRun run = Collect(probe);
    EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
    EXPECT_EQ(run.Err, "cardprobe: standard output: No space left on device\n");
  }
}

}  // namespace
