#pragma once
// A program started as a child process, with its standard input and output
// on pipes: the test reads its lines with a deadline, may write it lines,
// and ends it by closing its input. Standard error is the test's own, or
// the one given. The test's own descriptors are made close-on-exec, so the
// child gets none of them; what the test itself was started with (a test
// runner's log, say) it gets as any program would, which is what shows
// that the component's descriptors never reach a child.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TExitWatch;

class TChildProcess {
 public:
  // ADD_FAILURE if it cannot start.
  explicit TChildProcess(const std::vector<std::string>& argv, int standardError = -1);
  ~TChildProcess();  // kills a child still running and reaps it
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // The next line it prints, without its newline; nothing once the deadline
  // passes or its output ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline);
  // One line to its standard input; false once it no longer reads.
  bool WriteLine(const std::string& line);
  void CloseInput();
  // Its wait status once it has ended, or nothing when the deadline passes.
  std::optional<int> Wait(std::chrono::milliseconds deadline);
  void Kill();
  pid_t ProcessId() const { return Child; }

 private:
  pid_t Child = -1;
  std::unique_ptr<TExitWatch> Exit;  // after Child: gone once it is reaped
  int Input = -1, Output = -1;
  std::string Pending;
  std::optional<int> Status;
};

}  // namespace testsupport
