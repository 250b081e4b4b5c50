// 50 virtual readers checked by cardprobe in one run (each on its own
// component, at once) against 50 runs one after another: what the fleet
// run saves a production line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Figures.h"
#include "Children.h"
#include "Probe.h"

// Starts one simulator process per reader, collects the device name each prints first, then times
// a single CARDPROBE_PATH process given all the devices against one process per device in turn.
// The simulators stay up through both timings, so both ways check the same devices. Spawn and
// WaitFor handle the simulators and the probes alike, and a failed run ends the benchmark with an
// exception after the simulators are stopped.
extern char** environ;

namespace bench {

namespace {

constexpr int Readers = 50;

}  // namespace

void BenchFleet(const TSizes&, TReport& r) {
  const TReaders readers(Readers);
  const std::vector<std::string>& devices = readers.Devices();
  std::vector<std::string> fleet = {CARDPROBE_PATH, "check", "--json", "--expect", "3"};
  for (const std::string& d : devices) fleet.insert(fleet.end(), {"--device", d});
  // Each way once before it is timed: the program's pages are in memory.
  WaitFor(Spawn(fleet, false).Pid);
  double t0 = NowS();
  const int fleetStatus = WaitFor(Spawn(fleet, false).Pid);
  const double together = NowS() - t0;
  if (fleetStatus != 0) throw std::runtime_error("the fleet run failed: exit " + std::to_string(fleetStatus));
  t0 = NowS();
  for (const std::string& d : devices) {
    const int status = WaitFor(Spawn({CARDPROBE_PATH, "check", "--json", "--expect", "3", "--device", d}, false).Pid);
    if (status != 0) throw std::runtime_error("a single run failed: exit " + std::to_string(status));
  }
  const double oneByOne = NowS() - t0;
  r.Set("fleet_50_seconds", together);
  r.Set("fleet_50_sequential_seconds", oneByOne);
  r.Set("fleet_50_speedup", oneByOne / together);
}

}  // namespace bench
