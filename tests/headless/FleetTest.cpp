// Several readers in one run: each on its own port at the same time, a line
// per device and event, a summary per device, exit 0 only when all passed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "Pipe.h"
#include "PtyPair.h"
#include "Probe.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

// Keeps the run's order, so back() on the result is the device's last line, its summary. The match
// needs "device" to be the first key, and the closing quote keeps /dev/pts/1 from also taking the
// lines of /dev/pts/10. Output without --json gives an empty list.
std::vector<std::string> LinesOf(const TRun& run, const std::string& device) {
  std::vector<std::string> mine;
  for (const std::string& l : run.Lines)
    if (l.starts_with("{\"device\":\"" + device + "\"")) mine.push_back(l);
  return mine;
}

bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Three runs with three exit codes: 0 when both readers pass, 3 when one device is missing, 1 when
// all are there but one gives no status.
TEST(Fleet, EachDeviceAnswersForItselfAndOneFailureFailsTheRun) {
  TReader good1, good2;
  TReader wrong({"--raw", "41 42"});
  testsupport::TTempDir temp;
  // A path in a fresh directory where nothing is created, so opening it has to fail.
  const std::string missing = temp / "ttyUSB5";

  TRun all = RunProbe({"check", "--json", "--expect", "3", "--device", good1.Device, "--device", good2.Device});
  EXPECT_TRUE(all.ExitedWith(0)) << all.Show();
  for (const std::string& d : {good1.Device, good2.Device}) {
    SCOPED_TRACE(d);
    const auto mine = LinesOf(all, d);
    // Has to be an ASSERT: the lines below index mine[0] to mine[2].
    ASSERT_EQ(mine.size(), 3u) << all.Show();  // sent, received, summary
    EXPECT_TRUE(Has(mine[0], "\"dir\":\">\",\"hex\":\"02 2D 03\"")) << mine[0];
    // A reader without options answers 21, which reads as status 3, the one --expect asks for.
    EXPECT_TRUE(Has(mine[1], "\"dir\":\"<\",\"hex\":\"21\"")) << mine[1];
    EXPECT_TRUE(Has(mine[2], "\"status\":3")) << mine[2];
    EXPECT_TRUE(Has(mine[2], "\"passed\":true")) << mine[2];
  }

  TRun mixed = RunProbe({"check", "--json", "--timeout", "2000", "--device", good1.Device, "--device",
                         wrong.Device, "--device", missing});
  // Two devices fail here in different ways, and the missing one decides: 3, not the 1 that the
  // reply without a status gives in the last run.
  EXPECT_TRUE(mixed.ExitedWith(3)) << mixed.Show();
  ASSERT_EQ(LinesOf(mixed, good1.Device).size(), 3u) << mixed.Show();
  EXPECT_TRUE(Has(LinesOf(mixed, good1.Device).back(), "\"passed\":true")) << mixed.Show();
  const auto wrongLines = LinesOf(mixed, wrong.Device);
  ASSERT_FALSE(wrongLines.empty());
  EXPECT_TRUE(Has(wrongLines.back(), "\"status\":null")) << wrongLines.back();
  EXPECT_TRUE(Has(wrongLines.back(), "reply of 2 bytes, no status")) << wrongLines.back();
  EXPECT_TRUE(Has(wrongLines.back(), "\"passed\":false")) << wrongLines.back();
  const auto missingLines = LinesOf(mixed, missing);
  // Just the summary: the port never opened, so there is no sent or received event to list.
  ASSERT_EQ(missingLines.size(), 1u) << mixed.Show();
  EXPECT_TRUE(Has(missingLines[0], "\"reason\":\"no such device\"")) << missingLines[0];
  EXPECT_TRUE(Has(mixed.Err, "cardprobe: Error opening com port (" + missing + "): no such device")) << mixed.Show();

  // Without the missing one: not settled everywhere, 1.
  TRun noStatus = RunProbe({"check", "--device", good1.Device, "--device", wrong.Device});
  EXPECT_TRUE(noStatus.ExitedWith(1)) << noStatus.Show();
  // Without --json each line begins with the device's path instead, so the whole output is
  // searched rather than LinesOf.
  EXPECT_TRUE(Has(noStatus.Out, good1.Device + ": status 3 after ")) << noStatus.Show();
  EXPECT_TRUE(Has(noStatus.Out, "1 of 2 devices passed")) << noStatus.Show();
}

// Every device passing is no pass when the record could not be written:
// on a full disk, or a pipe whose reader has gone; said once.
TEST(Fleet, AnOutputThatCannotBeWrittenEndsWithFour) {
  TReader a, b;
  struct TCase {
    const char* Name;
    const char* Said;
  } cases[] = {{"/dev/full", "cardprobe: standard output: No space left on device\n"},
               {"a closed pipe", "cardprobe: standard output: Broken pipe\n"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TPipe pipe;
    // Closed before the probe starts, so its first write already finds no reader.
    pipe.CloseRead();
    const bool full = std::string(c.Name) == "/dev/full";
    const int out = full ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : pipe.Write();
    ASSERT_GE(out, 0);
    TProbe probe({"check", "--json", "--device", a.Device, "--device", b.Device}, {}, out);
    // The probe has started with its own copy by now. Only the /dev/full descriptor is closed by
    // hand, as the other belongs to the pipe object, which closes it on the next line.
    if (full) ::close(out);
    pipe.CloseWrite();
    TRun run = Collect(probe);
    EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
    EXPECT_TRUE(Has(run.Err, c.Said)) << run.Show();
    // First and last occurrence at the same place means the message came once, though two devices
    // were writing. Both would also be equal if it were absent, which the check above rules out.
    EXPECT_EQ(run.Err.find("cardprobe: standard output:"), run.Err.rfind("cardprobe: standard output:")) << run.Show();
  }
}

// A device that floods its line fills the output bound of a pipe nobody
// reads; the slow device beside it still gets its verdict, and every
// summary is said on standard error.
TEST(Fleet, OneFloodingDeviceEndsNoOtherAndEverySummaryIsStillSaid) {
  TReader slow({"--delay", "1500"});
  testsupport::TPtyPair flood;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(2048, 'A');
    while (!stop) {
      pollfd p{flood.Master(), POLLOUT, 0};
      if (::poll(&p, 1, 100) == 1) (void)!::write(flood.Master(), chunk.data(), chunk.size());
    }
  });
  testsupport::TPipe pipe;  // read by nobody
  TProbe probe({"check", "--json", "--timeout", "4000", "--device", flood.SlavePath(), "--device", slow.Device}, {},
               pipe.Write());
  pipe.CloseWrite();
  TRun run = Collect(probe);
  stop = true;
  writer.join();
  EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
  EXPECT_TRUE(Has(run.Err, "the summaries follow here")) << run.Show();
  EXPECT_TRUE(Has(run.Err, slow.Device + ": status 3 after ")) << run.Show();
  EXPECT_TRUE(Has(run.Err, flood.SlavePath() + ": ")) << run.Show();
  EXPECT_FALSE(Has(run.Err, " after -")) << run.Show();
  EXPECT_TRUE(Has(run.Err, "1 of 2 devices passed")) << run.Show();
}

// Exit 2 is for arguments that do not go together, and it comes before any device is looked for:
// /dev/a and /dev/b need not exist, or the first case would end with 3.
TEST(Fleet, WhatGoesWithSeveralDevices) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Error;
  };
  const TCase cases[] = {
      {{"monitor", "--device", "/dev/a", "--device", "/dev/b"}, "several devices"},
      {{"check", "--all"}, "--all needs a --device usb:VVVV:PPPP"},
      {{"--all"}, "--all needs a command"},
      {{"check", "--all", "--device", "usb:12"}, "is not usb:VVVV:PPPP"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Error);
    TRun run = RunProbe(c.Args);
    EXPECT_TRUE(run.ExitedWith(2)) << run.Show();
    EXPECT_TRUE(Has(run.Err, c.Error)) << run.Show();
  }
  // A selector that matches nothing here is a device that is not there.
  TRun none = RunProbe({"check", "--json", "--all", "--device", "usb:0403:7ff1"});
  // The selector is well formed, so this is 3, as for a missing path, and not the 2 that usb:12
  // gets above.
  EXPECT_TRUE(none.ExitedWith(3)) << none.Show();
  EXPECT_TRUE(Has(none.Out, "no serial device matches usb:0403:7ff1")) << none.Show();
}

}  // namespace
