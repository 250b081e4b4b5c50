// What someone meets in their first commands: a command with no device
// named opens nothing (never the system's first serial port, often the
// console) and says which devices there are; the component's "Time to
// Exit" only when asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Probe.h"
#include "TempDir.h"

namespace {

using namespace headlesstest;

// cardprobe with PELCOMM_COM1..4 unset, run in a mount namespace of its
// own where every /dev/ttyS* is a plain file of the test's: whatever the
// program does, it cannot reach this machine's serial ports. Nothing when
// the machine lets no namespace be made (the test is then skipped).
std::optional<TRun> RunWithoutComs(const testsupport::TTempDir& Dir, const std::vector<std::string>& Args) {
  const std::string stand = Dir / "not-a-port";
  std::ofstream(stand) << "x";
  const std::string script =
      "for d in /dev/ttyS*; do [ -e \"$d\" ] || continue; mount --bind \"$1\" \"$d\" || exit 77; done; "
      "shift; exec \"$@\"";
  std::vector<std::string> args{"-m", "/bin/sh", "-c", script, "sh", stand, CARDPROBE_PATH};
  args.insert(args.end(), Args.begin(), Args.end());
  std::vector<testsupport::TEnvChange> env = ProbeEnv();
  for (const char* com : {"PELCOMM_COM1", "PELCOMM_COM2", "PELCOMM_COM3", "PELCOMM_COM4"}) {
    std::erase_if(env, [&](const testsupport::TEnvChange& e) { return e.Name == com; });
    env.push_back({com, std::nullopt});
  }
  if (!std::filesystem::exists("/usr/bin/unshare")) return std::nullopt;
  testsupport::TProgram guarded("/usr/bin/unshare", args, env);
  TRun run = Collect(guarded);
  if (run.ExitedWith(77) || run.Err.find("unshare:") != std::string::npos) return std::nullopt;
  return run;
}

TEST(Newcomer, NoDeviceNamedOpensNothingAndListsTheDevices) {
  testsupport::TTempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  // The devices the list shows, by path.
  const TRun list = RunProbe({"list"});
  std::vector<std::string> paths;
  for (const std::string& line : list.Lines)
    if (line.starts_with("/dev/")) paths.push_back(line.substr(0, line.find("  ")));

  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  const TCase cases[] = {
      {{"check"}, "cardprobe: no device named: give --device DEVICE or set PELCOMM_COM1"},
      {{"monitor", "--for", "100"}, "cardprobe: no device named: give --device DEVICE or set PELCOMM_COM1"},
      {{"send", "02", "--json"}, "cardprobe: no device named: give --device DEVICE or set PELCOMM_COM1"},
      {{"read", "--device", "COM1"}, "cardprobe: no device named: COM1 is PELCOMM_COM1, which is not set"},
      {{"check", "--device", "COM3"}, "cardprobe: no device named: COM3 is PELCOMM_COM3, which is not set"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.front() + (c.Args.size() > 1 ? " " + c.Args[1] : ""));
    const std::optional<TRun> run = RunWithoutComs(dir, c.Args);
    if (!run) GTEST_SKIP() << "no mount namespace to hide this machine's serial ports in";
    EXPECT_TRUE(run->ExitedWith(2)) << run->Show();
    EXPECT_EQ(run->Out, "") << run->Show();
    EXPECT_NE(run->Err.find(c.Says), std::string::npos) << run->Show();
    EXPECT_NE(run->Err.find("the serial devices here (cardprobe list):"), std::string::npos) << run->Show();
    for (const std::string& path : paths) EXPECT_NE(run->Err.find("\n  " + path + "  "), std::string::npos) << path;
    if (paths.empty()) {
      EXPECT_NE(run->Err.find("(no serial devices found)"), std::string::npos) << run->Show();
    }
    EXPECT_EQ(run->Err.find("Time to Exit"), std::string::npos) << "a port was opened";
  }
}

// --debug or PELCOMM_DEBUG=1 shows the component's line at the close;
// without them it is not shown, and the trace still says what it could not
// write, as whoever set PELCOMM_TRACE asked for.
TEST(Newcomer, TimeToExitOnlyWhenAsked) {
  testsupport::TTempDir dir;
  TReader reader;
  ASSERT_FALSE(reader.Device.empty());
  struct TCase {
    const char* What;
    std::vector<std::string> Extra;
    std::vector<testsupport::TEnvChange> Env;
    bool Shown;
  };
  const TCase cases[] = {
      {"not asked", {}, {}, false},
      {"--debug", {"--debug"}, {}, true},
      {"PELCOMM_DEBUG=1", {}, {{"PELCOMM_DEBUG", "1"}}, true},
      {"PELCOMM_DEBUG=0", {}, {{"PELCOMM_DEBUG", "0"}}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> args{"check", "--device", reader.Device};
    args.insert(args.end(), c.Extra.begin(), c.Extra.end());
    const TRun run = RunProbe(args, c.Env);
    EXPECT_TRUE(run.ExitedWith(0)) << run.Show();
    EXPECT_EQ(run.Err.find("Time to Exit") != std::string::npos, c.Shown) << run.Show();
  }
  const std::string trace = dir / "no-such-folder/trace";
  const TRun traced = RunProbe({"check", "--device", reader.Device}, {{"PELCOMM_TRACE", trace}});
  EXPECT_TRUE(traced.ExitedWith(0)) << traced.Show();
  EXPECT_NE(traced.Err.find("trace: cannot write to " + trace), std::string::npos) << traced.Show();
  EXPECT_EQ(traced.Err.find("Time to Exit"), std::string::npos) << traced.Show();
}

}  // namespace
