// Nothing lost: a long stream with irregular gaps, while the GUI thread is
// kept busy sending, arrives exactly once, in order, in blocks no larger
// than the read buffer; what the GUI sends meanwhile goes out the same way.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "PortFixture.h"
#include "ReadThread.h"
#include "StreamPattern.h"
#include "os/Event.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {
constexpr std::uint64_t InSeed = 0x5EED0001, OutSeed = 0x5EED0002;
}  // namespace

TEST(NothingLost, SixtyFourMebibytesWithGapsWhileTheGuiSends) {
  constexpr std::uint64_t Total = 64ull << 20;
  TNoRealPorts noPorts;
  TPtyPair pty;
  pelcomm::TPelComm32 comm;
  TStreamCheck in(InSeed);
  std::size_t blocks = 0, largest = 0, unterminated = 0, hangups = 0;
  comm.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    auto p = static_cast<const std::uint8_t*>(buffer);
    if (p[length] != 0) ++unterminated;
    ++blocks;
    largest = std::max<std::size_t>(largest, length);
    in.Take(p, length);
  };
  comm.OnRequestHangup = [&](QObject*) { ++hangups; };
  ASSERT_TRUE(OpenOn(comm, pty));

  // The peer: writes the stream with gaps of 0 to 5 ms between pieces and a
  // few of more than the 250 ms that end a block ...
  std::atomic<std::uint64_t> sentSum{0};
  std::thread writer([&] {
    std::mt19937 r(42);
    std::vector<std::uint8_t> piece;
    std::uint64_t at = 0, sum = 0;
    int longGaps = 0;
    while (at < Total) {
      std::size_t n = std::min<std::uint64_t>(Total - at, 1 + r() % 65536);
      piece.resize(n);
      for (std::size_t k = 0; k < n; ++k) sum += piece[k] = StreamByte(at + k, InSeed);
      pty.Write(piece.data(), n);
      at += n;
      if (longGaps < 4 && at > (longGaps + 1) * (Total / 5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(260 + r() % 60));
        ++longGaps;
      } else if (r() % 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 5001));
      }
    }
    sentSum = sum;
  });
  // ... and reads back everything the GUI sends.
  TStreamCheck out(OutSeed);
  std::atomic<std::uint64_t> outExpected{UINT64_MAX};
  auto handedAll = std::move(pelcomm::os::TEvent::Create().Value);  // wakes the reader once the total is known
  ASSERT_TRUE(handedAll);
  std::thread reader([&] {
    std::uint8_t buffer[4096];
    while (out.Count < outExpected) {
      pollfd pf[2] = {{pty.Master(), POLLIN, 0}, {handedAll->Fd(), POLLIN, 0}};
      if (::poll(pf, 2, 20000) <= 0) break;  // nothing for this long: the check below fails
      if (!(pf[0].revents & POLLIN)) continue;
      ssize_t n = ::read(pty.Master(), buffer, sizeof buffer);
      if (n > 0) out.Take(buffer, static_cast<std::size_t>(n));
    }
  });

  // The GUI thread sends small pieces back to back; the stream is delivered
  // inside their waits.
  comm.ReceDelay = 3;
  std::mt19937 r(7);
  std::uint64_t handed = 0;
  std::vector<std::uint8_t> piece;
  auto end = std::chrono::steady_clock::now() + 240s;
  while (in.Count < Total && std::chrono::steady_clock::now() < end) {
    std::size_t n = 1 + r() % 64;
    piece.resize(n);
    for (std::size_t k = 0; k < n; ++k) piece[k] = StreamByte(handed + k, OutSeed);
    if (!comm.SendData(piece.data(), static_cast<std::uint16_t>(n))) {
      ADD_FAILURE() << "SendData refused after " << handed << " bytes";
      break;
    }
    handed += n;
  }
  outExpected = handed;
  handedAll->Set();
  writer.join();
  reader.join();

  EXPECT_EQ(in.Count, Total);
  EXPECT_EQ(in.FirstMismatch, UINT64_MAX) << "first wrong byte received at " << in.FirstMismatch;
  EXPECT_EQ(in.Sum, sentSum.load());
  EXPECT_LE(largest, pelcomm::ReadBufferSize);
  EXPECT_GT(blocks, Total / pelcomm::ReadBufferSize - 1);
  EXPECT_EQ(unterminated, 0u);
  EXPECT_EQ(hangups, 0u);
  EXPECT_EQ(out.Count, handed);
  EXPECT_EQ(out.FirstMismatch, UINT64_MAX) << "first wrong byte sent at " << out.FirstMismatch;
  comm.ClosePort();
}
