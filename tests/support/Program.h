#pragma once
// A program run as a child process the way a person or a script runs it:
// standard input from /dev/null, standard output and error on pipes, the
// signals at their defaults whatever the test blocks, and the environment
// of the test with the given changes.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FdIo.h"

namespace testsupport {

class TExitWatch;

struct TEnvChange {
  std::string Name;
  std::optional<std::string> Value;  // nothing: removed
};

// The test's environment with the changes made.
std::vector<std::string> ChangedEnvironment(const std::vector<TEnvChange>& changes);
// A child started with this attribute has no signal blocked and the ones
// that end a program at their defaults, whatever the test blocks or ignores.
void SignalsAtTheirDefaults(posix_spawnattr_t& attr);

class TProgram {
 public:
  // Standard output on standardOutput when one is given (a file, a pipe of
  // the test's own); ReadLine and RestOfOut then have nothing to read. The
  // same for standard error and ReadErrorLine, Errors.
  TProgram(const std::string& path, std::vector<std::string> args, const std::vector<TEnvChange>& env = {},
           int standardOutput = -1, int standardError = -1);
  ~TProgram();  // kills a child still running and reaps it
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // The next line of standard output, without its newline; nothing once the
  // deadline passes or the output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline) {
    return testsupport::ReadLine(Out, OutPending, deadline);
  }
  // The same for standard error.
  std::optional<std::string> ReadErrorLine(std::chrono::milliseconds deadline) {
    return testsupport::ReadLine(Err, ErrPending, deadline);
  }
  // The wait status once the child has ended, nothing if it is still
  // running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline);
  // The rest of standard output or error; a child still running then is
  // killed first, so these never wait on it.
  std::string RestOfOut();
  std::string Errors();

  void Signal(int sig);
  pid_t ProcessId() const { return Pid; }
  // Stops reading standard output, as a pipe's reader that went away.
  void CloseOutput();
  // The test's end of standard output's pipe (-1 when it was given one).
  int OutputFd() const { return Out; }

 private:
  std::string Drain(int fd, std::string& pending);

  pid_t Pid = -1;
  std::unique_ptr<TExitWatch> Exit;
  int Out = -1, Err = -1;
  std::string OutPending, ErrPending;
  std::optional<int> Status;
};

// True when the status is a normal exit with the given code.
bool ExitedWith(std::optional<int> status, int code);
// "exit 3", "SIGKILL", "still running": for failure messages.
std::string StatusText(std::optional<int> status);

}  // namespace testsupport
