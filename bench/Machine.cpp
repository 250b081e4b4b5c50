// The machine a run was on.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"

namespace bench {


// One thread waking another and back through a pipe, as the workers and the
// GUI thread wake each other: on a virtual machine whose idle processors
// sleep deep this swings by an order of magnitude, and every figure with it.
double WakeupUs(int trips) {
  int ab[2], ba[2];
  Require(::pipe2(ab, O_CLOEXEC) == 0 && ::pipe2(ba, O_CLOEXEC) == 0, "pipe failed");
  std::thread echo([&] {
    char c;
    for (int i = 0; i < trips; ++i)
      if (::read(ab[0], &c, 1) != 1 || ::write(ba[1], &c, 1) != 1) break;
  });
  double t0 = NowS();
  char c = 'x';
  for (int i = 0; i < trips; ++i)
    if (::write(ab[1], &c, 1) != 1 || ::read(ba[0], &c, 1) != 1) break;
  double us = (NowS() - t0) * 1e6 / (2.0 * trips);
  echo.join();
  for (int fd : {ab[0], ab[1], ba[0], ba[1]}) ::close(fd);
  return us;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

}  // namespace bench
