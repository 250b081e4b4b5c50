// Stopping: ClosePort idle and while data streams in, and open + close
// back to back, beside two plain threads woken and joined.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Figures.h"
#include "Probe.h"
#include "Stream.h"
#include "os/SerialDevice.h"

using pelcomm::TPelComm32;

namespace bench {

namespace {


// What stopping costs at least in this design: a reader and a writer
// thread asleep in poll on the line and a stop event, woken, joined, and
// the device closed. The reader reads what comes, so it stands beside the
// component while data streams in too.
struct TRawPort {
  int Fd = -1, Stop = -1;
  std::atomic<std::uint64_t> Got{0};
  std::thread A, B;
  explicit TRawPort(const std::string& path) {
    Fd = OpenSlaveLikeComponent(path, true, false);
    Stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    A = std::thread([this] {
      std::vector<std::uint8_t> buffer(64 * 1024);
      pollfd p[2] = {{Stop, POLLIN, 0}, {Fd, POLLIN, 0}};
      for (;;) {
        ::poll(p, 2, -1);
        if (p[0].revents) return;
        ssize_t n = ::read(Fd, buffer.data(), buffer.size());
        if (n > 0) Got += static_cast<std::uint64_t>(n);
      }
    });
    B = std::thread([this] {
      pollfd p[2] = {{Stop, POLLIN, 0}, {Fd, 0, 0}};
      for (;;) {
        ::poll(p, 2, -1);
        if (p[0].revents) return;
      }
    });
  }
  void Close() {
    std::uint64_t one = 1;
    (void)!::write(Stop, &one, sizeof one);
    A.join();
    B.join();
    ::close(Stop);
    pelcomm::os::CloseCommDevice(Fd);
  }
};

}  // namespace

void BenchClose(const TSizes& z, TReport& r) {
  TPump pump;
  std::vector<double> idle, idleRaw, streaming;
  {
    TPty pty;
    TPelComm32 port;
    PrepareComponent(port);
    for (int i = 0; i < z.CloseCycles; ++i) {
      Require(port.OpenPort(), "OpenPort failed");
      pump.For(0.005);  // both workers asleep in their waits
      double t0 = NowS();
      port.ClosePort();
      idle.push_back((NowS() - t0) * 1000);

      TRawPort raw(pty.SlavePath());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      t0 = NowS();
      raw.Close();
      idleRaw.push_back((NowS() - t0) * 1000);
    }

    // Back to back, as a program that reconnects would.
    double t0 = NowS();
    for (int i = 0; i < z.OpenCloseCycles; ++i) {
      Require(port.OpenPort(), "OpenPort failed");
      port.ClosePort();
    }
    r.Set("open_close_per_s", z.OpenCloseCycles / (NowS() - t0));
    t0 = NowS();
    for (int i = 0; i < z.OpenCloseCycles; ++i) TRawPort(pty.SlavePath()).Close();
    r.Set("open_close_raw_per_s", z.OpenCloseCycles / (NowS() - t0));
    pump.For(0.01);
  }
  {
    TPty pty;
    TPelComm32 port;
    PrepareComponent(port);
    std::uint64_t got = 0;
    int hangups = 0;
    std::uint64_t wanted = 0;
    port.OnReceiveData = [&](const void*, std::uint16_t length) {
      got += length;
      if (got >= wanted) pump.Wake();
    };
    port.OnRequestHangup = [&](QObject*) { ++hangups; };
    TFeeder feeder(pty.Master(), 0);
    feeder.Start();
    for (int i = 0; i < z.StreamingCloseCycles; ++i) {
      Require(port.OpenPort(), "OpenPort failed");
      wanted = got + 64 * 1024;
      Require(pump.Until([&] { return got >= wanted; }, 5.0), "no data streaming in");
      double t0 = NowS();
      port.ClosePort();
      streaming.push_back((NowS() - t0) * 1000);
      pump.For(0.002);
    }
    std::vector<double> raw;
    for (int i = 0; i < z.StreamingCloseCycles; ++i) {
      TRawPort port(pty.SlavePath());
      double until = NowS() + 5.0;
      while (port.Got < 64 * 1024 && NowS() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
      double t0 = NowS();
      port.Close();
      raw.push_back((NowS() - t0) * 1000);
    }
    feeder.Stop();
    feeder.Join();
    pump.For(0.01);
    r.Set("close_streaming_hangups", hangups);
    SetMedianAndTail(r, "close_streaming_raw_ms", raw);
  }
  {
    // A peer that never reads: the transmit queue filled to its bound with
    // 64 KiB blocks; how long a refused send takes, and the close that
    // frees it all.
    std::vector<double> full, refused;
    double queuedMiB = 0;
    static std::uint8_t block[65535];
    for (int i = 0; i < z.StreamingCloseCycles; ++i) {
      TPty pty;
      TPelComm32 port;
      PrepareComponent(port);
      port.ReceDelay = 0;
      Require(port.OpenPort(), "OpenPort failed");
      std::uint64_t queued = 0;
      while (port.SendData(block, sizeof block)) queued += sizeof block;
      double t0 = NowS();
      Require(!port.SendData(block, sizeof block), "a send past the bound was taken");
      refused.push_back((NowS() - t0) * 1e6);
      queuedMiB = static_cast<double>(queued) / MiB;
      t0 = NowS();
      port.ClosePort();
      full.push_back((NowS() - t0) * 1000);
    }
    SetMedianAndTail(r, "close_tx_full_ms", full);
    SetMedianAndTail(r, "tx_refused_send_us", refused);
    r.Set("tx_full_queue_mib", queuedMiB);
  }
  r.Set("close_cycles", z.CloseCycles);
  SetMedianAndTail(r, "close_ms", idle);
  SetMedianAndTail(r, "close_raw_ms", idleRaw);
  SetMedianAndTail(r, "close_streaming_ms", streaming);
}

}  // namespace bench
