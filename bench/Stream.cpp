/*
 * Passes a known byte pattern through a pseudo-terminal and checks what comes out. TPty makes the
 * terminal pair and puts the slave's path in the environment; a feeder thread writes the pattern
 * into the master, or a drainer thread reads the master and checks it. The feeder and the checker
 * use one shared block of pattern bytes. The owner calls Start, then Join, with Stop before it to
 * end early, and may read a thread's CPU time only after Join.
 */
#include "Stream.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Probe.h"
#include "os/SerialDevice.h"

namespace bench {

TPty::TPty() {
  // Non-blocking, so that the feeder and drainer get EAGAIN and wait in a 50 ms poll, where they
  // can still notice Stop.
  MasterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128];
  if (MasterFd < 0 || ::grantpt(MasterFd) != 0 || ::unlockpt(MasterFd) != 0 ||
      ::ptsname_r(MasterFd, name, sizeof name) != 0)
    throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
  Slave = name;
  // A new terminal has IXON on, and the component keeps the device's flow
  // control: the pattern's XON / XOFF bytes would be taken as flow control.
  // So the line is set up for binary data first, as a user would with stty.
  int fd = ::open(Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (fd < 0 || ::tcgetattr(fd, &t) != 0)
    throw std::runtime_error(std::string("cannot set up ") + Slave + ": " + std::strerror(errno));
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  ::tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
  ::setenv("PELCOMM_COM1", Slave.c_str(), 1);
}

TPty::~TPty() {
  // Never unset: COM1 would fall back to the machine's own first port.
  ::setenv("PELCOMM_COM1", "/dev/null/no-port", 1);
  if (MasterFd >= 0) ::close(MasterFd);
}

int OpenSlaveLikeComponent(const std::string& path, bool parmrk, bool blocking) {
  namespace os = pelcomm::os;
  os::TResult<os::THandle> opened = os::OpenCommDevice(path);
  if (!opened) throw std::runtime_error("cannot open " + path + ": " + std::strerror(opened.Error.Code));
  int fd = opened.Value;
  os::TCommState state;
  os::GetCommState(fd, state);
  state.BaudRate = 9600;
  state.ByteSize = 8;
  state.Parity = 0;
  state.StopBits = 0;
  os::SetCommState(fd, state);
  termios t;
  ::tcgetattr(fd, &t);
  // With PARMRK a real 0xFF is read as 0xFF 0xFF, so a caller that passes parmrk has to run the
  // bytes through TUnescape before checking them.
  if (parmrk)
    t.c_iflag |= INPCK | PARMRK;
  else
    t.c_iflag &= ~(INPCK | PARMRK);
  ::tcsetattr(fd, TCSANOW, &t);
  if (blocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

const std::uint8_t* TPattern::Data() {
  // Twice the period, so a run that wraps is still one piece of memory.
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(2 * Period);
    // Must not be zero: the shifts and XORs below would then give zero for ever.
    std::uint32_t x = 0x12345678u;
    for (std::size_t i = 0; i < Period; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      d[i] = static_cast<std::uint8_t>(x >> 24);
    }
    std::copy(d.begin(), d.begin() + Period, d.begin() + Period);
    return d;
  }();
  return data.data();
}

bool TStreamCheck::Feed(const std::uint8_t* data, std::size_t count) {
  const std::uint8_t* p = TPattern::Data();
  while (count > 0 && Good) {
    std::size_t n = std::min(count, TPattern::Period);
    if (std::memcmp(data, p + Index, n) != 0) Good = false;
    // Wraps with the pattern: from 1048580, 10 more bytes give 1048590 % 1048583 = 7.
    Index = (Index + n) % TPattern::Period;
    Pos += n;
    data += n;
    count -= n;
  }
  return Good;
}

// Copies the stretches between 0xFF bytes whole and turns each pair into one 0xFF. A read ending
// in 41 FF yields 41 and holds the FF; the next, FF 42, yields FF 42. The buffers must not
// overlap, because of memcpy.
std::size_t TUnescape::Feed(const std::uint8_t* in, std::size_t count, std::uint8_t* out) {
  std::size_t n = 0;
  const std::uint8_t* end = in + count;
  if (HeldFF && in < end) {
    // The second 0xFF of a pair that was split between reads.
    HeldFF = false;
    if (*in == 0xFF) ++in;
    out[n++] = 0xFF;
  }
  while (in < end) {
    const void* ff = std::memchr(in, 0xFF, static_cast<std::size_t>(end - in));
    const std::uint8_t* stop = ff ? static_cast<const std::uint8_t*>(ff) : end;
    std::memcpy(out + n, in, static_cast<std::size_t>(stop - in));
    n += static_cast<std::size_t>(stop - in);
    in = stop;
    if (in == end) break;
    if (in + 1 == end) {
      HeldFF = true;
      break;
    }
    out[n++] = 0xFF;
    in += in[1] == 0xFF ? 2 : 1;
  }
  return n;
}

TFeeder::TFeeder(int masterFd, std::uint64_t total, std::size_t chunk, double gapS)
    : Fd(masterFd), Total(total), Chunk(std::min(chunk, TPattern::Period)), GapS(gapS) {}

TFeeder::~TFeeder() {
  Stop();
  Join();
}

void TFeeder::Start() {
  Started = NowS();
  Worker = std::thread([this] { Run(); });
}

void TFeeder::Stop() { StopFlag = true; }

// Does nothing before Start or on a second call, so the destructor can follow an explicit Join.
void TFeeder::Join() {
  if (Worker.joinable()) Worker.join();
}

void TFeeder::Run() {
  double cpu0 = ThisThreadCpuS();
  const std::uint8_t* p = TPattern::Data();
  std::size_t index = 0;
  std::uint64_t done = 0;
  // The deadline is absolute and moves on by one gap per chunk, so the time spent writing does not
  // stretch the period. After a write that overran, the next sleeps return at once until the
  // schedule is caught up.
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  std::size_t left = Chunk;  // of this chunk
  const long gapNs = static_cast<long>(GapS * 1e9);
  while (!StopFlag && (Total == 0 || done < Total)) {
    if (gapNs > 0 && left == 0) {
      // Carries into seconds: 999800000 + 500000 ns becomes one second more and 300000 ns.
      next.tv_nsec += gapNs;
      next.tv_sec += next.tv_nsec / 1000000000;
      next.tv_nsec %= 1000000000;
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      left = Chunk;
    }
    // The terminal may take only part of a chunk; the rest follows without a pause, and only a
    // finished chunk leads to the sleep.
    std::size_t want = gapNs > 0 ? left : Chunk;
    if (Total != 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, Total - done));
    ssize_t n = ::write(Fd, p + index, want);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      index = (index + static_cast<std::size_t>(n)) % TPattern::Period;
      if (gapNs > 0) left -= static_cast<std::size_t>(n);
      Done.store(done, std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd pf{Fd, POLLOUT, 0};
      ::poll(&pf, 1, 50);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: no slave open right now (a port between close and open).
    ::usleep(500);
  }
  Cpu = ThisThreadCpuS() - cpu0;
}

TDrainer::TDrainer(int masterFd, std::uint64_t total) : Fd(masterFd), Total(total) {}

TDrainer::~TDrainer() {
  Stop();
  Join();
}

void TDrainer::Start() { Worker = std::thread([this] { Run(); }); }
void TDrainer::Stop() { StopFlag = true; }
void TDrainer::Join() {
  if (Worker.joinable()) Worker.join();
}

void TDrainer::Run() {
  double cpu0 = ThisThreadCpuS();
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t got = 0;
  while (!StopFlag && (Total == 0 || got < Total)) {
    ssize_t n = ::read(Fd, buffer.data(), buffer.size());
    if (n > 0) {
      if (Total != 0) Check.Feed(buffer.data(), static_cast<std::size_t>(n));
      got += static_cast<std::uint64_t>(n);
      Got.store(got, std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd pf{Fd, POLLIN, 0};
      ::poll(&pf, 1, 50);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::usleep(500);  // EIO: the slave is closed for now
  }
  // With a total, the loop ends right after the read that reached it, so this is about when the
  // last byte came. After Stop it is when the stop was seen.
  Last = NowS();
  Cpu = ThisThreadCpuS() - cpu0;
  // Set last: a thread that sees Finished() return true also sees the final Last and Cpu.
  Complete = true;
}

}  // namespace bench
