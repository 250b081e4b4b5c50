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

}  // namespace
