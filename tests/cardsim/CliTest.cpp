// The cardsim program as a child process, the way a person or a script runs it.
#include "Host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Await.h"
#include "Program.h"
#include "TempDir.h"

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

namespace {

// An upper bound for things that should happen soon. The waits end as soon as the awaited thing
// arrives, so a passing run does not take this long.
constexpr auto Deadline = 5s;

// cardsim with the given arguments.
class TChild : public testsupport::TProgram {
 public:
  explicit TChild(std::vector<std::string> args) : TProgram(CARDSIM_PATH, std::move(args)) {}
  // The first line of standard output: the device path.
  std::optional<std::string> FirstLine(std::chrono::milliseconds deadline) { return ReadLine(deadline); }
};

using testsupport::ExitedWith;

// Gives each test its own temporary directory. Link is only a path in it at first; the program or
// the test itself creates what stands there.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(Temp.Path.empty()); }

  testsupport::TTempDir Temp;
  const std::filesystem::path& Dir = Temp.Path;
  std::string Link = Temp / "reader";
};

class CliSignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

// Follows one full run: the path on standard output, the link to it, one command and its reply,
// then the signal. The exit status must be a normal 0, which shows that the program handled the
// signal, as the default action would have ended it without an exit code.
TEST_P(CliSignalTest, AnswersThroughTheLinkAndCleansUpOnSignal) {
  TChild child({"--status", "1F", "--link", Link});
  auto device = child.FirstLine(Deadline);
  ASSERT_TRUE(device) << child.Errors();
  EXPECT_TRUE(device->starts_with("/dev/pts/")) << *device;
  // Checked right after the first line arrives, so the link has to be in place before the program
  // prints the path.
  EXPECT_EQ(std::filesystem::read_symlink(Link).string(), *device);
  {
    // The inner scope closes the device side before the signal is sent.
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
  // Frames and replies are logged to standard error, which leaves standard output to the path that
  // scripts read.
  auto log = child.Errors();
  EXPECT_NE(log.find("cardsim: rx 02 2D 03 (check card)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cardsim: tx 1F\n"), std::string::npos) << log;
}

// sigabbrev_np gives the name without its prefix, so the tests end in TERM and INT.
INSTANTIATE_TEST_SUITE_P(Signals, CliSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(::sigabbrev_np(info.param)); });

TEST_F(CliTest, SplitReplyComesInTwoParts) {
  // The options come in both spellings, value as the next argument and value after an equals sign.
  TChild child({"--split", "21|41 42", "--gap", "150", "--delay=0"});
  auto device = child.FirstLine(Deadline);
  ASSERT_TRUE(device) << child.Errors();
  THost host(*device);
  host.Write({0x02, 0x34, 0x00, 0x1C, 0x03});
  // Reading by count would also pass if all three bytes came at once. The log line checked at the
  // end is what shows the second part went out separately, after the 150 ms gap.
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

// The path is taken by a regular file, not a link. The program must exit with 1, unlike the 2 for
// bad options, and print no device path.
TEST_F(CliTest, RefusesToReplaceAFileWithTheLink) {
  std::ofstream(Link) << "keep me";
  TChild child({"--link", Link});
  EXPECT_TRUE(ExitedWith(child.Wait(Deadline), 1));
  EXPECT_NE(child.Errors().find("not a symbolic link"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(Link));
  EXPECT_EQ(child.RestOfOut(), "");
}

// Each row is a command line that must be refused before a device path is printed. Among them are
// a status outside the four allowed values, two values in one argument, an empty second part in
// "21|", and options that exclude or require one another.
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
    // The brackets keep an empty argument visible in the trace: --raw with an empty value shows as
    // "[--raw] []".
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

// Started without standard output and error, as some launchers do: its
// pseudo-terminal would take one of those numbers, and every log line
// would reach the host as if the reader had sent it. Only the reply comes.
TEST_F(CliTest, WithoutStandardStreamsTheHostGetsOnlyTheReply) {
  // Spawned by hand because this child needs descriptors 1 and 2 closed. Descriptor 0 is inherited
  // as it is.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 1);
  posix_spawn_file_actions_addclose(&fa, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  testsupport::SignalsAtTheirDefaults(attr);
  std::vector<std::string> args{CARDSIM_PATH, "--status", "1F", "--link", Link};
  // The pointers refer to the strings in args, so args must not change or go away before the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0) << std::strerror(rc);

  // The link is the only word it can give with no output to say it on.
  const bool linked = testsupport::Await([&] { return std::filesystem::is_symlink(Link); }, Deadline);
  // A plain if and not an assertion, because an early return would leave the child running. The
  // assertion on linked comes after the child has been signalled and reaped.
  if (linked) {
    THost host(Link);
    host.Write({0x02, 0x2D, 0x03});
    EXPECT_EQ(host.ReadExactly(1, Deadline), TBytes{0x1F});
    // The quiet period gives stray log lines time to arrive after the reply. One byte beyond 1F
    // fails the test.
    EXPECT_EQ(host.ReadAvailable(300ms), TBytes{}) << "more than the reply reached the host";
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(linked) << "no link made";
  EXPECT_TRUE(ExitedWith(status, 0)) << "status " << status;
}
