#pragma once
// Many ports read at once in one process, each fed by a feeder thread of
// its own, all started together: a plain poll + read thread per port, a
// peer library's thread per port, or a TPelComm32 per port on the one GUI
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bench {

struct TManyFeed {
  int Ports;
  std::uint64_t Each;  // bytes into each port
  std::size_t Chunk;   // the feeders' writes
  double GapS;         // from one chunk's start to the next; 0: as fast as the master takes it
  double CapS;         // no reading after this long
};

struct TManyRun {
  double MiBs = 0;        // all ports together
  double CpuSPerGiB = 0;  // the process, the feeders' own time taken off
  std::uint64_t Bytes = 0;
};

// A reader thread's port, opened before the feeders start; Read takes the
// stream until total bytes or the cap (NowS()), checking every byte, and
// returns what it took (throws on a wrong byte).
class TPortReader {
 public:
  virtual ~TPortReader() = default;
  virtual std::uint64_t Read(std::uint64_t total, double capS) = 0;
};
using TOpenReader = std::function<std::unique_ptr<TPortReader>(const std::string& slave)>;

// One thread per port, each with the reader open gives it.
TManyRun ManyThreads(const TManyFeed& feed, const TOpenReader& open);
TManyRun ManyPlain(const TManyFeed& feed);          // poll + read, 64 KiB
TManyRun ManyLibSerialPort(const TManyFeed& feed);  // sp_blocking_read_next, 64 KiB (RxLibSerialPort.cpp)
TManyRun ManyComponent(const TManyFeed& feed);      // every port's OnReceiveData on this thread

}  // namespace bench
