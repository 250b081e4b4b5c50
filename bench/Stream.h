#pragma once
// The pseudo-terminal a benchmark runs over, the known byte pattern sent
// through it, and the threads that feed and drain its master side.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

// A pseudo-terminal pair; PELCOMM_COM1 points at its slave while it lives,
// and at a path that can never be a device afterwards.
class TPty {
 public:
  TPty();  // throws std::runtime_error when the system has none
  ~TPty();
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;
  int Master() const { return MasterFd; }  // non-blocking
  const std::string& SlavePath() const { return Slave; }

 private:
  int MasterFd = -1;
  std::string Slave;
};

// The slave opened as the component opens it: exclusive, raw mode, 8N1;
// then with INPCK | PARMRK (the component's flags for line errors) or
// without them, as a plain raw reader would have it.
int OpenSlaveLikeComponent(const std::string& path, bool parmrk, bool blocking);

// A pseudo-random byte pattern with a long period, every byte value in it.
// Stream position p holds Byte(p); any run of up to Period bytes starting
// at p is contiguous at Data() + p % Period.
class TPattern {
 public:
  static constexpr std::size_t Period = (1u << 20) + 7;  // not a multiple of any block size
  static const std::uint8_t* Data();
  static std::uint8_t Byte(std::uint64_t pos) { return Data()[pos % Period]; }
};

// Checks that a stream, fed in pieces, is the pattern from position 0.
class TStreamCheck {
 public:
  bool Feed(const std::uint8_t* data, std::size_t count);  // false on the first wrong byte
  std::uint64_t Position() const { return Pos; }
  bool Ok() const { return Good; }

 private:
  std::uint64_t Pos = 0;
  std::size_t Index = 0;
  bool Good = true;
};

// Undoes PARMRK's doubling of 0xFF for a reader with the component's flags
// on a line without errors.
class TUnescape {
 public:
  std::size_t Feed(const std::uint8_t* in, std::size_t count, std::uint8_t* out);

 private:
  bool HeldFF = false;
};

// Writes the pattern into the master as fast as it takes it, on a thread of
// its own, until Total bytes (0: until Stop). A slave that is closed for a
// while (ports opened and closed under it) is waited out, not an error.
// With a gap, a line with pauses: one chunk, then asleep until gapS after
// the chunk began.
class TFeeder {
 public:
  TFeeder(int masterFd, std::uint64_t total, std::size_t chunk = 64 * 1024, double gapS = 0);
  ~TFeeder();
  void Start();
  void Stop();
  void Join();
  std::uint64_t Written() const { return Done.load(); }
  double CpuS() const { return Cpu; }  // the feeder thread's own CPU time, valid after Join
  double StartS() const { return Started; }

 private:
  void Run();
  int Fd;
  std::uint64_t Total;
  std::size_t Chunk;
  double GapS;
  std::thread Worker;
  std::atomic<bool> StopFlag{false};
  std::atomic<std::uint64_t> Done{0};
  double Cpu = 0, Started = 0;
};

// Reads the master with a 64 KiB buffer on a thread of its own, checking the
// pattern, until Total bytes (0: until Stop, no check).
class TDrainer {
 public:
  TDrainer(int masterFd, std::uint64_t total);
  ~TDrainer();
  void Start();
  void Stop();
  void Join();
  bool Finished() const { return Complete.load(); }
  std::uint64_t Received() const { return Got.load(); }
  bool Ok() const { return Check.Ok(); }
  double CpuS() const { return Cpu; }    // valid after Join
  double LastS() const { return Last; }  // when the last byte came, valid after Join

 private:
  void Run();
  int Fd;
  std::uint64_t Total;
  std::thread Worker;
  std::atomic<bool> StopFlag{false}, Complete{false};
  std::atomic<std::uint64_t> Got{0};
  TStreamCheck Check;
  double Cpu = 0, Last = 0;
};

}  // namespace bench
