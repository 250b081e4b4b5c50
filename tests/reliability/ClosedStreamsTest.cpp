// A process started with standard input, output and error closed (as some
// launchers start programs): no descriptor of the component lands on 0, 1
// or 2, so nothing written to the standard streams reaches the line, and
// cardprobe opens /dev/null on them before anything else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "ComponentHarness.h"
#include "FdIo.h"
#include "Probe.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A program started with 0, 1 and 2 really closed, not on /dev/null; what
// it reports comes through descriptor 3 when asked for.
class TBareProgram {
 public:
  TBareProgram(std::vector<std::string> args, const std::vector<TEnvChange>& env, bool report) {
    int pipe[2] = {-1, -1};
    if (report && ::pipe2(pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (report) posix_spawn_file_actions_adddup2(&fa, pipe[1], 3);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&fa, fd);
    // Nothing the test was started with either (a test runner's log): the
    // program starts as from a launcher, with only what it opens itself.
    posix_spawn_file_actions_addclosefrom_np(&fa, report ? 4 : 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    SignalsAtTheirDefaults(attr);

    std::vector<std::string> envStrings = ChangedEnvironment(env);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&Child, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (report) {
      ::close(pipe[1]);
      Report = pipe[0];
    }
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << args[0] << ": " << std::strerror(rc);
      Child = -1;
      return;
    }
    ChildFd = static_cast<int>(::syscall(SYS_pidfd_open, Child, 0));
  }
  ~TBareProgram() {
    if (Child > 0 && !Status) {
      ::kill(Child, SIGKILL);
      ::waitpid(Child, nullptr, 0);
    }
    for (int fd : {Report, ChildFd})
      if (fd >= 0) ::close(fd);
  }

  pid_t Pid() const { return Child; }
  void Signal(int sig) {
    if (Child > 0 && !Status) ::kill(Child, sig);
  }

  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline) {
    return testsupport::ReadLine(Report, Pending, deadline);
  }
  std::optional<int> Wait(std::chrono::milliseconds deadline) {
    if (Status || Child <= 0) return Status;
    pollfd pf{ChildFd, POLLIN, 0};
    if (ChildFd < 0 || ::poll(&pf, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(Child, &st, 0) == Child) Status = st;
    return Status;
  }

 private:
  pid_t Child = -1;
  int Report = -1, ChildFd = -1;
  std::string Pending;
  std::optional<int> Status;
};

// What each descriptor of a running process names.
std::map<int, std::string> DescriptorsOf(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 64; ++fd) {
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) fds[fd] = std::string(target, static_cast<std::size_t>(n));
  }
  return fds;
}

}  // namespace

TEST(ClosedStandardStreams, TheComponentsDescriptorsStayAboveThemAndTheLineCarriesOnlyWhatWasSent) {
  TNoRealPorts noPorts;
  TBareProgram child({GUARD_CHILD, "closed-std"}, {}, true);
  std::vector<std::string> lines;
  while (std::optional<std::string> line = child.ReadLine(30s)) lines.push_back(*line);
  EXPECT_TRUE(ExitedWith(child.Wait(10s), 0)) << StatusText(child.Wait(0ms));

  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  ASSERT_TRUE(lines[0].starts_with("device ")) << lines[0];
  EXPECT_GE(std::atoi(lines[0].c_str() + 7), 3) << "the device took a standard descriptor";
  EXPECT_TRUE(lines[1].starts_with("low kept")) << "the component took a standard descriptor: " << lines[1];
  EXPECT_EQ(lines[2], "both ways");
  // "Time to Exit" went to whatever holds 2 at the close, never to the line.
  EXPECT_EQ(lines[3], "extra: nothing");

  ASSERT_TRUE(lines[4].starts_with("remote ")) << lines[4];
  EXPECT_GE(std::atoi(lines[4].c_str() + 7), 3) << "the remote port's socket took a standard descriptor";
  EXPECT_EQ(lines[5], "remote low kept");
  EXPECT_EQ(lines[6], "remote: both ways");
}

// Both faces start in main(); the command is the one a launcher's script
// runs. The reader logs every byte it receives.
TEST(ClosedStandardStreams, CardprobeSendsOnlyTheCommandAndExitsWithItsStatus) {
  headlesstest::TReader reader;
  ASSERT_FALSE(reader.Device.empty());
  TBareProgram probe({CARDPROBE_PATH, "check", "--device", reader.Device},
                     headlesstest::ProbeEnv({{"PELCOMM_TRACE", std::nullopt}}), false);
  std::optional<int> status = probe.Wait(headlesstest::Deadline);
  EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);

  std::vector<std::string> received;
  const std::string log = reader.Log();
  for (std::size_t at = log.find("rx "); at != std::string::npos; at = log.find("rx ", at + 1))
    received.push_back(log.substr(at, log.find('\n', at) - at));
  EXPECT_EQ(received, std::vector<std::string>{"rx 02 2D 03 (check card)"}) << log;
}

// Both faces, as a launcher starts them: before anything of the program
// runs, 0, 1 and 2 are /dev/null, so none of the toolkit's descriptors and
// not the device can take those numbers; the port opened by the monitor
// lands above them.
struct TFace {
  const char* Name;
  std::vector<std::string> Args;
  const char* Platform;
  bool OpensThePort;
};

void PrintTo(const TFace& face, std::ostream* os) { *os << face.Name; }

class ClosedStandardStreamsFace : public ::testing::TestWithParam<TFace> {};

TEST_P(ClosedStandardStreamsFace, CardprobeHoldsDevNullThereBeforeAnythingElse) {
  const TFace& face = GetParam();
  headlesstest::TReader reader;
  ASSERT_FALSE(reader.Device.empty());
  std::vector<std::string> args{CARDPROBE_PATH};
  args.insert(args.end(), face.Args.begin(), face.Args.end());
  args.insert(args.end(), {"--device", reader.Device});
  TBareProgram probe(args, headlesstest::ProbeEnv({{"QT_QPA_PLATFORM", face.Platform}}), false);

  // Settled once the program's own descriptors are there: the device for the
  // monitor, the event loop's wake-up for the window. Not just any fourth
  // descriptor: a sanitizer's runtime opens files of its own before main()
  // and may take 0 for a moment. Nothing announces another process's
  // descriptors, so they are looked at every 20 ms.
  auto ready = [&] {
    std::map<int, std::string> fds = DescriptorsOf(probe.Pid());
    for (const auto& [fd, target] : fds)
      if (face.OpensThePort ? target == reader.Device : target == "anon_inode:[eventfd]") return true;
    return false;
  };
  std::map<int, std::string> fds;
  for (auto end = std::chrono::steady_clock::now() + headlesstest::Deadline;
       !ready() && std::chrono::steady_clock::now() < end && !probe.Wait(20ms);) {
  }
  ASSERT_TRUE(ready()) << "the program did not get going";
  fds = DescriptorsOf(probe.Pid());
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(fds[fd], "/dev/null") << "descriptor " << fd;
  for (const auto& [fd, target] : fds) {
    if (target == reader.Device) {
      EXPECT_GE(fd, 3) << "the device";
    }
  }

  probe.Signal(face.OpensThePort ? SIGINT : SIGTERM);
  std::optional<int> status = probe.Wait(headlesstest::Deadline);
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  if (face.OpensThePort) {
    EXPECT_TRUE(ExitedWith(status, 0)) << StatusText(status);
  }
  EXPECT_EQ(reader.Log().find("rx "), std::string::npos) << "something was sent: " << reader.Log();
}

INSTANTIATE_TEST_SUITE_P(Reliability, ClosedStandardStreamsFace,
                         ::testing::Values(TFace{"Monitor", {"monitor"}, "no-such-platform", true},
                                           TFace{"Window", {}, "offscreen", false}),
                         [](const ::testing::TestParamInfo<TFace>& info) { return std::string(info.param.Name); });
