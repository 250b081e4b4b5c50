// Nothing leaked: many open/close cycles, some with data streaming both
// ways at the moment of the close, leave the process with the descriptors
// and threads it had before, and never report a hang-up: a close is no
// loss of the line.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "PortFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The far end of an open line: writes as fast as the line takes it and
// reads away whatever comes back, until the component closes its side.
class TStreamer {
 public:
  explicit TStreamer(int master) : Worker([this, master] { Run(master); }) {}
  ~TStreamer() {
    Stop = true;
    Worker.join();
  }

 private:
  void Run(int master) {
    std::vector<std::uint8_t> chunk(4096);
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<std::uint8_t>(k * 7);
    while (!Stop) {
      pollfd pf{master, POLLIN | POLLOUT, 0};
      if (::poll(&pf, 1, 100) < 0 || (pf.revents & (POLLHUP | POLLERR | POLLNVAL))) return;  // closed
      std::uint8_t sink[4096];
      if ((pf.revents & POLLIN) && ::read(master, sink, sizeof sink) < 0 && errno == EIO) return;
      if ((pf.revents & POLLOUT) && ::write(master, chunk.data(), chunk.size()) < 0 && errno == EIO) return;
    }
  }
  std::atomic<bool> Stop{false};
  std::thread Worker;
};

enum class TTraffic { None, In, Out, Both };

}  // namespace

TEST(NothingLeaked, FiveHundredOpenCloseCyclesSomeWithTrafficBothWays) {
  TNoRealPorts noPorts;
  TPtyPair pty;
  ASSERT_FALSE(pty.SlavePath().empty());
  pelcomm::TPelComm32 comm;
  std::uint64_t received = 0;
  comm.OnReceiveData = [&](const void*, std::uint16_t length) { received += length; };
  int hangups = 0;
  comm.OnRequestHangup = [&](QObject*) { ++hangups; };
  comm.ReceDelay = 0;
  const std::vector<std::uint8_t> outgoing(30000, 0x55);

  auto cycle = [&](TTraffic traffic) {
    if (!OpenOn(comm, pty)) return false;
    std::optional<TStreamer> peer;
    if (traffic == TTraffic::In || traffic == TTraffic::Both) {
      peer.emplace(pty.Master());
      std::uint64_t before = received;
      EXPECT_TRUE(Await([&] { return received > before; })) << "nothing arrived";
    }
    if (traffic == TTraffic::Out || traffic == TTraffic::Both) {
      EXPECT_TRUE(comm.SendData(outgoing.data(), static_cast<std::uint16_t>(outgoing.size())));
    }
    comm.ClosePort();
    return !comm.IsOpen();
  };

  // Whatever Qt or the C library set up once, on first use, is not a leak.
  for (TTraffic t : {TTraffic::None, TTraffic::In, TTraffic::Out, TTraffic::Both}) {
    ASSERT_TRUE(cycle(t));
  }
  Pump(50ms);
  const std::size_t fds = OpenDescriptorCount(), threads = ThreadCount();

  for (int i = 0; i < 500; ++i) {
    static constexpr TTraffic Order[] = {TTraffic::None, TTraffic::In, TTraffic::Out, TTraffic::Both};
    ASSERT_TRUE(cycle(Order[i % 4])) << "cycle " << i;
  }
  Pump(50ms);  // hang-ups and blocks posted during the last close arrive
  EXPECT_EQ(OpenDescriptorCount(), fds);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(hangups, 0) << "closing while data streams is no loss of the line";
}
