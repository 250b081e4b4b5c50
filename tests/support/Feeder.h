#pragma once
// The far end of a line for a test: a thread that writes a known stream
// into a pseudo-terminal's master, as fast as the line takes it or at a
// given pace, until all is written or it is stopped.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "StreamPattern.h"
#include "os/Event.h"

namespace testsupport {

// Chunks of Bytes with a pause of Gap after each; no gap: as fast as it goes.
struct TPace {
  std::size_t Bytes = 64 * 1024;
  std::chrono::milliseconds Gap{0};
};

class TFeeder {
 public:
  TFeeder(int master, std::uint64_t total, std::uint64_t seed, TPace pace = {})
      : Master(master), Total(total), Seed(seed), Pace(pace) {}
  ~TFeeder() { Stop(); }
  void Start() {
    Thread = std::thread([this] { Run(); });
  }
  void Stop() {
    if (StopSignal) StopSignal->Set();
    if (Thread.joinable()) Thread.join();
  }
  std::uint64_t Written() const { return Done.load(std::memory_order_acquire); }

 private:
  void Run() {
    std::vector<std::uint8_t> chunk(Pace.Bytes);
    std::uint64_t at = 0;
    while (at < Total) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), Total - at));
      for (std::size_t k = 0; k < n; ++k) chunk[k] = StreamByte(at + k, Seed);
      for (std::size_t off = 0; off < n;) {
        ssize_t w = ::write(Master, chunk.data() + off, n - off);
        if (w > 0) {
          off += static_cast<std::size_t>(w);
          Done.store(at + off, std::memory_order_release);
          continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd pf[2] = {{Master, POLLOUT, 0}, {StopSignal->Fd(), POLLIN, 0}};
        ::poll(pf, 2, -1);
        if (pf[1].revents) return;
      }
      at += n;
      // The pause sleeps on the stop signal, so a stop ends it at once.
      pollfd stop{StopSignal->Fd(), POLLIN, 0};
      if (Pace.Gap.count() > 0 && ::poll(&stop, 1, static_cast<int>(Pace.Gap.count())) > 0) return;
    }
  }

  int Master;
  std::uint64_t Total, Seed;
  TPace Pace;
  std::unique_ptr<pelcomm::os::TEvent> StopSignal = std::move(pelcomm::os::TEvent::Create().Value);
  std::atomic<std::uint64_t> Done{0};
  std::thread Thread;
};

}  // namespace testsupport
