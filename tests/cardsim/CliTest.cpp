// The cardsim program as a child process, the way a person or a script runs it.
#include "Host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TempDir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef CARDSIM_PATH
#error "CARDSIM_PATH must name the built cardsim program"
#endif

using namespace std::chrono_literals;
using cardsimtest::TBytes;
using cardsimtest::THost;

extern char** environ;

namespace {

constexpr auto Deadline = 5s;

class TChild {
 public:
  explicit TChild(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Whatever the test process blocks or ignores, the child starts plain.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    args.insert(args.begin(), CARDSIM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&Pid, CARDSIM_PATH, &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    Out = out[0];
    Err = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << CARDSIM_PATH << ": " << std::strerror(rc);
      Pid = -1;
      return;
    }
    PidFd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
    if (PidFd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  }

  ~TChild() {
    if (Pid > 0 && !Status) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    for (int fd : {Out, Err, PidFd})
      if (fd >= 0) ::close(fd);
  }

  // The first line of standard output, without its newline.
  std::optional<std::string> FirstLine(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    std::string line;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd pf{Out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c;
      if (::read(Out, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Exit status once the child has ended, nullopt if it is still running
  // at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline) {
    if (Status) return Status;
    pollfd pf{PidFd, POLLIN, 0};
    if (PidFd < 0 || ::poll(&pf, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(Pid, &st, 0) != Pid) return std::nullopt;
    Status = st;
    return Status;
  }

  // The rest of a stream; a child still running then is killed first, so
  // this never waits on it.
  std::string Drain(int fd) {
    if (!Wait(0ms)) {
      ::kill(Pid, SIGKILL);
      Wait(Deadline);
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  std::string RestOfOut() { return Drain(Out); }
  std::string Errors() { return Drain(Err); }

  void Signal(int sig) { ::kill(Pid, sig); }

 private:
  pid_t Pid = -1;
  int Out = -1, Err = -1, PidFd = -1;
  std::optional<int> Status;
};

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Temp.Path.empty()); }

  testsupport::TTempDir Temp;
  const std::filesystem::path& Dir = Temp.Path;
  std::string Link = Temp / "reader";
};

class CliSignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(CliSignalTest, AnswersThroughTheLinkAndCleansUpOnSignal) {
  TChild child({"--status", "1F", "--link", Link});
  auto device = child.FirstLine(Deadline);
  ASSERT_TRUE(device) << child.Errors();
  EXPECT_TRUE(device->starts_with("/dev/pts/")) << *device;
  EXPECT_EQ(std::filesystem::read_symlink(Link).string(), *device);
  {
    THost host(Link);
    host.Write({0x02, 0x2D, 0x03});
    EXPECT_EQ(host.ReadExactly(1, Deadline), TBytes{0x1F});
  }
  child.Signal(GetParam());
  auto status = child.Wait(Deadline);
  ASSERT_TRUE(status) << "still running after " << ::strsignal(GetParam());
  EXPECT_TRUE(ExitedWith(status, 0)) << "status " << *status;
  EXPECT_FALSE(std::filesystem::is_symlink(Link));
  EXPECT_EQ(child.RestOfOut(), "") << "only the path goes to standard output";
  auto log = child.Errors();
  EXPECT_NE(log.find("cardsim: rx 02 2D 03 (check card)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cardsim: tx 1F\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

TEST_F(CliTest, SplitReplyComesInTwoParts) {
  TChild child({"--split", "21|41 42", "--gap", "150", "--delay=0"});
  auto device = child.FirstLine(Deadline);
  ASSERT_TRUE(device) << child.Errors();
  THost host(*device);
  host.Write({0x02, 0x34, 0x00, 0x1C, 0x03});
  EXPECT_EQ(host.ReadExactly(1, Deadline), TBytes{0x21});
  EXPECT_EQ(host.ReadExactly(2, Deadline), (TBytes{0x41, 0x42}));
  child.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(child.Wait(Deadline), 0));
  EXPECT_NE(child.Errors().find("tx 41 42 (after 150 ms)"), std::string::npos);
}

TEST_F(CliTest, HelpDescribesTheOptions) {
  TChild child({"--help"});
  EXPECT_TRUE(ExitedWith(child.Wait(Deadline), 0));
  auto text = child.RestOfOut();
  for (const char* option : {"--status", "--delay", "--raw", "--split", "--gap", "--silent", "--link"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST_F(CliTest, RefusesToReplaceAFileWithTheLink) {
  std::ofstream(Link) << "keep me";
  TChild child({"--link", Link});
  EXPECT_TRUE(ExitedWith(child.Wait(Deadline), 1));
  EXPECT_NE(child.Errors().find("not a symbolic link"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(Link));
  EXPECT_EQ(child.RestOfOut(), "");
}

TEST(Cli, BadOptionsExitWithTwoAndSayWhy) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  } cases[] = {
      {{"--status", "22"}, "21, 20, 1F or 1E"},
      {{"--status", "21 20"}, "21, 20, 1F or 1E"},
      {{"--delay", "soon"}, "time in ms"},
      {{"--delay", "-5"}, "time in ms"},
      {{"--raw", "zz"}, "hex bytes"},
      {{"--raw", ""}, "hex bytes"},
      {{"--split", "21"}, "needs a |"},
      {{"--split", "21|"}, "hex bytes"},
      {{"--gap", "10"}, "only goes with --split"},
      {{"--raw", "00", "--status", "20"}, "at most one"},
      {{"--silent", "--split", "21|22"}, "at most one"},
      {{"--silent=yes"}, "takes no value"},
      {{"--link"}, "needs a value"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.Args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    TChild child(c.Args);
    EXPECT_TRUE(ExitedWith(child.Wait(Deadline), 2));
    EXPECT_EQ(child.RestOfOut(), "");
    auto err = child.Errors();
    EXPECT_NE(err.find(c.Says), std::string::npos) << err;
  }
}

}  // namespace
