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

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FdIo.h"
#include "Probe.h"

extern char** environ;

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
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool changed = false;
      for (const TEnvChange& c : env) changed = changed || entry.starts_with(c.Name + "=");
      if (!changed) envStrings.push_back(entry);
    }
    for (const TEnvChange& c : env)
      if (c.Value) envStrings.push_back(c.Name + "=" + *c.Value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&Pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (report) {
      ::close(pipe[1]);
      Report = pipe[0];
    }
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << args[0] << ": " << std::strerror(rc);
      Pid = -1;
      return;
    }
    PidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
  }
  ~TBareProgram() {
    if (Pid > 0 && !Status) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    for (int fd : {Report, PidFd})
      if (fd >= 0) ::close(fd);
  }

  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline) {
    return testsupport::ReadLine(Report, Pending, deadline);
  }
  std::optional<int> Wait(std::chrono::milliseconds deadline) {
    if (Status || Pid <= 0) return Status;
    pollfd pf{PidFd, POLLIN, 0};
    if (PidFd < 0 || ::poll(&pf, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(Pid, &st, 0) == Pid) Status = st;
    return Status;
  }

 private:
  pid_t Pid = -1;
  int Report = -1, PidFd = -1;
  std::string Pending;
  std::optional<int> Status;
};

}  // namespace

TEST(ClosedStandardStreams, TheComponentsDescriptorsStayAboveThemAndTheLineCarriesOnlyWhatWasSent) {
  TBareProgram child({GUARD_CHILD, "closed-std"}, {}, true);
  std::vector<std::string> lines;
  while (std::optional<std::string> line = child.ReadLine(30s)) lines.push_back(*line);
  EXPECT_TRUE(ExitedWith(child.Wait(10s), 0)) << StatusText(child.Wait(0ms));

  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  ASSERT_TRUE(lines[0].starts_with("device ")) << lines[0];
  EXPECT_GE(std::atoi(lines[0].c_str() + 7), 3) << "the device took a standard descriptor";
  EXPECT_TRUE(lines[1].starts_with("low kept")) << "the component took a standard descriptor: " << lines[1];
  EXPECT_EQ(lines[2], "both ways");
  // "Time to Exit" went to whatever holds 2 at the close, never to the line.
  EXPECT_EQ(lines[3], "extra: nothing");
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
