// cardprobe list on this machine: whatever it has, one JSON object a line
// and exit 0, without opening any device (the run holds none of them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Probe.h"

namespace {

using namespace headlesstest;

TEST(List, OneJsonObjectPerDeviceAndTheSameDevicesForPeople) {
  TRun json = RunProbe({"list", "--json"});
  ASSERT_TRUE(json.ExitedWith(0)) << json.Show();
  for (const std::string& line : json.Lines) {
    EXPECT_TRUE(line.starts_with("{\"device\":\"/dev/")) << line;
    EXPECT_TRUE(line.ends_with("}")) << line;
  }
  TRun people = RunProbe({"list"});
  ASSERT_TRUE(people.ExitedWith(0)) << people.Show();
  std::size_t heads = 0;
  for (const std::string& line : people.Lines) heads += line.starts_with("/dev/");
  EXPECT_EQ(heads, json.Lines.size()) << people.Show();
  if (json.Lines.empty()) {
    EXPECT_NE(people.Err.find("no serial devices found"), std::string::npos);
    return;
  }
  // A list that cannot be written is said so, and ends as the other commands.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  TProbe lost({"list"}, {}, full);
  ::close(full);
  TRun run = Collect(lost);
  EXPECT_TRUE(run.ExitedWith(4)) << run.Show();
  EXPECT_NE(run.Err.find("cardprobe: standard output: No space left on device\n"), std::string::npos) << run.Show();
}

// Short of descriptors, the list cannot look: it says so and fails, rather
// than "no serial devices found" or a device with half its facts. At every
// limit from too few to enough it is one or the other.
TEST(List, WithoutDescriptorsToSpareItSaysItCouldNotLook) {
  TRun whole = RunProbe({"list", "--json"});
  ASSERT_TRUE(whole.ExitedWith(0)) << whole.Show();
  bool refused = false;
  for (int limit = 3; limit <= 12; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    testsupport::TProgram probe(
        "/bin/sh", {"-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" list --json", CARDPROBE_PATH},
        ProbeEnv());
    TRun run = Collect(probe);
    if (run.ExitedWith(127)) continue;  // too few for the program's own libraries to load
    if (run.ExitedWith(0)) {
      EXPECT_EQ(run.Lines, whole.Lines) << run.Show();
      continue;
    }
    refused = true;
    EXPECT_TRUE(run.ExitedWith(1)) << run.Show();
    EXPECT_NE(run.Err.find("cardprobe: cannot look for serial devices: Too many open files\n"), std::string::npos)
        << run.Show();
    EXPECT_EQ(run.Err.find("no serial devices found"), std::string::npos) << run.Show();
    EXPECT_EQ(run.Out, "") << run.Show();
  }
  EXPECT_TRUE(refused) << "no limit was low enough to show anything";
}

}  // namespace
