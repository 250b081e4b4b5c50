// cardprobe with allocations that fail on demand, armed from its
// environment before main runs: FAIL_WORKER_ALLOCATION=N refuses each
// worker's Nth allocation, 0 only counts them. With FAIL_ALLOCATION_COUNT
// naming a file, the most allocations one worker made is written there at
// the end.
#include <cstdio>
#include <cstdlib>

#include "FailingAllocator.h"

namespace {

void Report() {
  const unsigned long most = faults::MostInAWorker();
  faults::Disarm();
  if (const char* path = std::getenv("FAIL_ALLOCATION_COUNT"); path && *path) {
    if (std::FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%lu\n", most);
      std::fclose(f);
    }
  }
}

const bool Armed = [] {
  const char* nth = std::getenv("FAIL_WORKER_ALLOCATION");
  if (!nth || !*nth) return false;
  const unsigned long n = std::strtoul(nth, nullptr, 10);
  if (n == 0)
    faults::CountInWorkers();
  else
    faults::FailNthInWorkers(n);
  std::atexit(Report);
  return true;
}();

}  // namespace
