#pragma once
// The program and the virtual reader as child processes of a benchmark.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct TChild {
  pid_t Pid = -1;
  int Out = -1;
};

// Standard input from /dev/null, standard error to it; standard output on
// a pipe (Out) when ReadOut, else to /dev/null. Throws when it cannot start.
TChild Spawn(const std::vector<std::string>& args, bool readOut);
// Its exit status, -1 for a signal.
int WaitFor(pid_t pid);
// The device side a reader prints first, within 10 s.
std::string FirstLine(int fd);

// Virtual readers started with these options, and the device each serves;
// stopped and reaped when they go. Throws when one does not start.
class TReaders {
 public:
  explicit TReaders(std::size_t count, const std::vector<std::string>& options = {});
  ~TReaders();
  TReaders(const TReaders&) = delete;
  TReaders& operator=(const TReaders&) = delete;
  const std::vector<std::string>& Devices() const { return Names; }

 private:
  void Stop();
  std::vector<TChild> Children;
  std::vector<std::string> Names;
};

}  // namespace bench
