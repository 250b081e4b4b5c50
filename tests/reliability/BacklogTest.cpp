// Nothing outside the program's control grows its memory without end: a
// handler slower than the line holds the line back instead of the blocks
// piling up, nothing of a closed port is delivered after ClosePort, and a
// peer that never reads has further sends refused at once at the transmit
// queue's bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Await.h"
#include "ComponentHarness.h"
#include "Feeder.h"
#include "FdIo.h"
#include "HeldBytes.h"
#include "PortFixture.h"
#include "StreamPattern.h"
#include "WriteThread.h"
#include "os/Event.h"
#include "os/HiddenWindow.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

constexpr std::uint64_t Seed = 0x5EED0017;

}  // namespace

// The handler takes 1 ms a block for the first 16 MiB, far slower than the
// line, then keeps up for the rest of 256 MiB. The line is held back at
// the bound: the far end is never more than the bound (and what the kernel
// and the worker's read hold) ahead of the handler, the process does not
// grow with the stream, and every byte arrives once and in order.
TEST(BoundedBacklog, ASlowHandlerHoldsTheLineBackAndNothingIsLost) {
  constexpr std::uint64_t Total = 256 * MiB, Slow = 16 * MiB;
  const std::uint64_t bound = pelcomm::os::WindowBacklogBytes;
  // Beyond the window's blocks: the worker's read ahead, the block being
  // cut and the pseudo-terminal's own buffers.
  const std::uint64_t outside = 1 * MiB;
  TNoRealPorts noPorts;
  TPtyPair pty;
  pelcomm::TPelComm32 comm;
  TFeeder feeder(pty.Master(), Total, Seed);
  TStreamCheck in(Seed);
  std::uint64_t ahead = 0;
  std::size_t blocks = 0;
  int hangups = 0;
  const std::uint64_t held0 = HeldBytes();
  std::uint64_t heldMax = held0;
  comm.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
    if (in.Count < Slow) std::this_thread::sleep_for(1ms);
    in.Take(static_cast<const std::uint8_t*>(buffer), length);
    // The feeder counts a write once it has returned, maybe after its bytes came.
    if (std::uint64_t written = feeder.Written(); written > in.Count) ahead = std::max(ahead, written - in.Count);
    if (++blocks % 64 == 0) heldMax = std::max(heldMax, HeldBytes());
  };
  comm.OnRequestHangup = [&](QObject*) { ++hangups; };
  ASSERT_TRUE(OpenOn(comm, pty));
  feeder.Start();
  Await([&] { return in.Count >= Total || in.FirstMismatch != UINT64_MAX || hangups > 0; }, 100s);
  feeder.Stop();
  comm.ClosePort();

  EXPECT_EQ(in.Count, Total);
  EXPECT_EQ(in.FirstMismatch, UINT64_MAX) << "first wrong byte at " << in.FirstMismatch;
  EXPECT_EQ(hangups, 0);
  EXPECT_GT(ahead, bound / 2) << "the line never got ahead of the handler: the bound was never reached";
  EXPECT_LE(ahead, bound + outside) << "the line was not held back at the bound";
  EXPECT_LT(heldMax - held0, 16 * MiB) << "the process grew with the stream";
  RecordProperty("backlog_peak_kib", static_cast<int>(ahead / 1024));
  RecordProperty("growth_kib", static_cast<int>((heldMax - held0) / 1024));
}

// ClosePort while the worker is held back with the window full: what
// waited is released, not delivered, whether the close comes from the
// event loop or from a handler, and the port then opens and works afresh.
TEST(BoundedBacklog, NothingOfAClosedPortIsDeliveredAfterTheClose) {
  struct TCase {
    const char* Name;
    bool FromHandler;
  } cases[] = {{"from the event loop", false}, {"from a handler", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TNoRealPorts noPorts;
    TPtyPair pty;
    pelcomm::TPelComm32 comm;
    TTempTrace trace;
    trace.On();
    // Far more than the bound, and a limit to what a component that
    // never holds back would pile up.
    TFeeder feeder(pty.Master(), 64 * MiB, Seed);
    bool closeNow = false, closed = false;
    int afterClose = 0;
    std::string got;
    comm.OnReceiveData = [&](const void* buffer, std::uint16_t length) {
      if (closed) ++afterClose;
      got.append(static_cast<const char*>(buffer), length);
      std::this_thread::sleep_for(1ms);
      if (closeNow && !closed) {
        comm.ClosePort();
        closed = true;
      }
    };
    ASSERT_TRUE(OpenOn(comm, pty));
    feeder.Start();
    bool heldBack = Await([&] { return trace.Has("Window backlog full: reading held back."); }, 30s);
    if (!heldBack) {
      feeder.Stop();
      comm.ClosePort();
      ADD_FAILURE() << "the worker never held back";
      continue;
    }
    if (c.FromHandler) {
      closeNow = true;
      Await([&] { return closed; }, 30s);
    } else {
      comm.ClosePort();
      closed = true;
    }
    Pump(300ms);
    feeder.Stop();

    EXPECT_TRUE(closed);
    EXPECT_EQ(afterClose, 0) << "blocks of the closed port were delivered";
    EXPECT_TRUE(trace.Has("Read thread shutting down"));
    EXPECT_FALSE(trace.Has("Read thread not exiting.  Terminating it.")) << "the held-back worker missed the stop";

    // The next session starts clean and works.
    ASSERT_TRUE(OpenOn(comm, pty));
    got.clear();
    const std::string hello = "after the close";
    pty.Write(hello.data(), hello.size());
    EXPECT_TRUE(Await([&] { return got.size() >= hello.size() && got.ends_with(hello); }));
    comm.ClosePort();
  }
}

// A peer that never reads (its side of the line stopped, so not a byte
// goes through): the transmit worker holds one block in its write and the
// queue fills to its bound, in bytes for large blocks, in messages for
// small ones. Past it SendData fails with the trace line, at once, without
// a wait; everything taken before reaches the line whole and in order once
// the peer reads, and nothing of what was refused.
TEST(BoundedBacklog, APeerThatNeverReadsHasSendsRefusedAtTheBound) {
  struct TCase {
    const char* Name;
    std::uint16_t Length;
    std::size_t Queued;  // blocks that fit in the queue
  } cases[] = {
      {"large blocks fill the bytes", 65535, pelcomm::WriteQueueBytes / 65535},
      {"small blocks fill the messages", 1, pelcomm::WriteQueueMessages},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TNoRealPorts noPorts;
    TPtyPair pty;
    pelcomm::TPelComm32 comm;
    TTempTrace trace;
    // The peer's side of the line, held by the test so its output can be stopped.
    const int peer = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(OpenOn(comm, pty));
    trace.On();
    auto traceCount = [&](const std::string& line) {
      auto lines = trace.Lines();
      return std::count(lines.begin(), lines.end(), line);
    };
    comm.ReceDelay = 0;
    std::uint64_t offered = 0;  // the stream's bytes handed to SendData so far
    std::vector<std::uint8_t> piece(c.Length);
    auto sendNext = [&] {
      for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = StreamByte(offered + k, Seed);
      if (!comm.SendData(piece.data(), c.Length)) return false;
      offered += c.Length;
      return true;
    };
    auto fill = [&] {
      std::size_t accepted = 0;
      while (accepted <= c.Queued + 1 && sendNext()) ++accepted;
      return accepted;
    };

    ASSERT_EQ(::tcflow(peer, TCOOFF), 0);
    // One block is in the worker's write, the rest waits in the queue.
    std::size_t accepted = fill();
    EXPECT_GE(accepted, c.Queued);
    EXPECT_LE(accepted, c.Queued + 1);
    EXPECT_EQ(traceCount("Failed to Post to Write thread. "), 1);

    // Refused at once: no wait, not even with a long ReceDelay.
    bool timerRan = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] { timerRan = true; });
    comm.ReceDelay = 60000;
    EXPECT_FALSE(sendNext());
    EXPECT_FALSE(timerRan) << "a refused send processed events";
    EXPECT_EQ(traceCount("Failed to Post to Write thread. "), 2);
    comm.ReceDelay = 0;

    // The peer reads: what was taken arrives, whole and in order.
    ASSERT_EQ(::tcflow(peer, TCOON), 0);
    TStreamCheck out(Seed);
    std::vector<unsigned char> line = pty.ReadExactly(offered, 60s);
    out.Take(line.data(), line.size());
    EXPECT_EQ(out.Count, offered);
    EXPECT_EQ(out.FirstMismatch, UINT64_MAX) << "first wrong byte at " << out.FirstMismatch;
    EXPECT_TRUE(pty.ReadAvailable(100ms).empty()) << "more went out than was taken";
    EXPECT_TRUE(sendNext()) << "room once the queue drained";
    line = pty.ReadExactly(c.Length, 5s);
    out.Take(line.data(), line.size());
    EXPECT_EQ(out.Count, offered);

    // Full once more: the close frees it all and returns promptly.
    ASSERT_EQ(::tcflow(peer, TCOOFF), 0);
    fill();
    auto t0 = std::chrono::steady_clock::now();
    comm.ClosePort();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(trace.Has("Write thread not exiting.  Terminating it."));
    ASSERT_EQ(::tcflow(peer, TCOON), 0);
    pty.ReadAvailable(100ms);

    // And the port works again.
    ASSERT_TRUE(OpenOn(comm, pty));
    EXPECT_TRUE(comm.SendData("again", 5));
    std::vector<unsigned char> again = pty.ReadExactly(5, 5s);
    EXPECT_EQ(std::string(again.begin(), again.end()), "again");
    comm.ClosePort();
    ::close(peer);
  }
}
