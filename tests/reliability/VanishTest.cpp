// Faults survived: the device vanishing under the component, again and
// again, while data streams in or while a write is held up. Each time the
// application hears of it, nothing spins, and the next device opens.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Await.h"
#include "ChildProcess.h"
#include "ComponentHarness.h"
#include "PortFixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Streams into the line until the component has delivered something, then
// sends one more piece and closes the master side, all from its own thread,
// so the close lands while data is still on its way.
void StreamThenVanish(TPtyPair& pty, const std::atomic<bool>& delivered) {
  std::vector<std::uint8_t> chunk(4096, 0xA5);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!delivered && std::chrono::steady_clock::now() < end) {
    pollfd pf{pty.Master(), POLLOUT, 0};
    if (::poll(&pf, 1, 100) > 0 && ::write(pty.Master(), chunk.data(), chunk.size()) < 0 && errno != EAGAIN)
      break;
  }
  (void)!::write(pty.Master(), chunk.data(), chunk.size());
  pty.CloseMaster();
}

bool Readable(int fd) {
  pollfd pf{fd, POLLIN, 0};
  return ::poll(&pf, 1, 0) == 1 && (pf.revents & POLLIN);
}

}  // namespace

TEST(FaultsSurvived, TheDeviceVanishingAHundredTimesWhileReadingOrHeldWriting) {
  TNoRealPorts noPorts;
  pelcomm::TPelComm32 comm;
  int hangups = 0;
  std::atomic<bool> delivered{false};
  comm.OnReceiveData = [&](const void*, std::uint16_t) { delivered = true; };
  comm.OnRequestHangup = [&](QObject* sender) {
    EXPECT_EQ(sender, &comm);
    ++hangups;
  };
  const std::vector<std::uint8_t> large(60000, 0x3C);  // more than the line buffers
  {  // what the runtime sets up at the first thread (a sanitizer's own, say) is no leak
    TPtyPair warmUp;
    ASSERT_TRUE(OpenOn(comm, warmUp));
    comm.ClosePort();
  }
  const std::size_t fds = OpenDescriptorCount(), threads = ThreadCount();

  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const bool whileReading = i % 2 == 0;
    TPtyPair pty;
    ASSERT_TRUE(OpenOn(comm, pty));
    const int before = hangups;
    delivered = false;
    if (whileReading) {
      std::thread peer(StreamThenVanish, std::ref(pty), std::cref(delivered));
      bool heard = Await([&] { return hangups > before; });
      peer.join();
      ASSERT_TRUE(heard) << "no hang-up while reading";
    } else {
      comm.ReceDelay = 0;
      ASSERT_TRUE(comm.SendData(large.data(), static_cast<std::uint16_t>(large.size())));
      ASSERT_TRUE(Await([&] { return Readable(pty.Master()); })) << "the write never started";
      pty.CloseMaster();  // the peer never read: the rest of the block is held
      ASSERT_TRUE(Await([&] { return hangups > before; })) << "no hang-up under a held write";
    }

    // Left alone with the dead line, the process sleeps.
    auto cpu0 = ProcessCpuTime();
    auto wall0 = std::chrono::steady_clock::now();
    Pump(30ms);
    auto cpu = ProcessCpuTime() - cpu0;
    auto wall = std::chrono::steady_clock::now() - wall0;
    ASSERT_LT(cpu, wall / 2) << "something spins once the line is gone";
    // Both workers see the loss; the application hears of it once.
    ASSERT_EQ(hangups, before + 1);

    comm.ClosePort();
    ASSERT_FALSE(comm.IsOpen());
  }

  // The next device works as if nothing had happened.
  TPtyPair pty;
  std::string got;
  comm.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    got.append(static_cast<const char*>(buffer), length);
  };
  ASSERT_TRUE(OpenOn(comm, pty));
  pty.Write("alive", 5);
  EXPECT_TRUE(Await([&] { return got == "alive"; }));
  ASSERT_TRUE(comm.SendData("ok", 2));
  EXPECT_EQ(pty.ReadExactly(2, 2s), (std::vector<unsigned char>{'o', 'k'}));
  comm.ClosePort();
  Pump(50ms);
  EXPECT_EQ(OpenDescriptorCount(), fds + 1) << "only the last master is still open";
  EXPECT_EQ(ThreadCount(), threads);
}

// A program that holds the port in a session of its own has no controlling
// terminal. The component opens without making the line one, so the line's
// hang-up does not send it SIGHUP; a bare open(2) there would.
TEST(FaultsSurvived, AHolderInItsOwnSessionOutlivesTheHangup) {
  struct TCase {
    const char* What;
    const char* Mode;
    bool Survives;
  };
  const TCase cases[] = {
      {"the component", "open", true},
      {"a bare open, for comparison", "plain-open", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TPtyPair pty;
    TChildProcess holder({PORT_CHILD, "--setsid", c.Mode, pty.SlavePath()});
    ASSERT_EQ(holder.ReadLine(5s), "open");
    pty.CloseMaster();
    if (c.Survives) {
      EXPECT_EQ(holder.ReadLine(5s), "hangup");
      holder.CloseInput();
      EXPECT_EQ(holder.ReadLine(5s), "released");
      std::optional<int> status = holder.Wait(5s);
      ASSERT_TRUE(status.has_value()) << "still running";
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    } else {
      std::optional<int> status = holder.Wait(5s);
      ASSERT_TRUE(status.has_value()) << "still running: the hang-up never reached it";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) << "wait status " << *status;
    }
  }
}
