// SendData and the transmit worker, end to end over a pseudo-terminal: the
// test holds the master side and plays the card reader.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "Await.h"
#include "PelComm32.h"
#include "PtyPair.h"
#include "Trace.h"

namespace {

using namespace std::chrono_literals;
using pelcomm::TPelComm32;
using testsupport::Await;
using testsupport::TPtyPair;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// The tick counts whole milliseconds, so a wait of D ms may be up to one
// millisecond short of D on a finer clock.
constexpr auto TickGrain = 1ms;

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 7 + seed + i / 251) & 0xFF);
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::chrono::milliseconds ThreadCpuTime() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::milliseconds(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

bool MasterReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

class TransmitTest : public ::testing::Test {
 protected:
  TransmitTest() {
    Pty.BindCom(1);
    Port.BaudRate = pelcomm::TvBaudRate::___9600;
    Port.DataBits = pelcomm::TvDataBits::_8;
    Port.OnReceiveData = [this](const void* buffer, std::uint16_t length) {
      auto p = static_cast<const unsigned char*>(buffer);
      Received.insert(Received.end(), p, p + length);
      if (OnData) OnData();
    };
    Port.OnRequestHangup = [this](QObject* sender) {
      EXPECT_EQ(sender, &Port);
      ++Hangups;
    };
  }

  void SetUp() override {
    // Without a pseudo-terminal COM1 would fall back to this machine's port.
    ASSERT_FALSE(Pty.SlavePath().empty());
    std::string dir = (std::filesystem::temp_directory_path() / "cardprobe-tx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
    TraceDir = dir;
    // Set after the component exists: constructing it clears the name.
    pelcomm::TraceFileName = TraceDir + "/trace.txt";
  }

  void TearDown() override {
    Port.ClosePort();
    pelcomm::TraceFileName.clear();
    std::error_code ec;
    std::filesystem::remove_all(TraceDir, ec);
  }

  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    std::ifstream in(TraceDir + "/trace.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t TraceCount(const std::string& line) const {
    auto lines = TraceLines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  bool Send(const Bytes& b) { return Port.SendData(b.data(), static_cast<std::uint16_t>(b.size())); }

  // Reads n bytes from the master on a thread of its own, so that a block
  // larger than the pseudo-terminal's buffer can drain while SendData runs.
  std::future<Bytes> ReadInBackground(std::size_t n, std::chrono::milliseconds deadline = 20s) {
    return std::async(std::launch::async, [this, n, deadline] { return Pty.ReadExactly(n, deadline); });
  }

  TPtyPair Pty;
  TPelComm32 Port;
  Bytes Received;
  std::function<void()> OnData;
  int Hangups = 0;
  std::string TraceDir;
};

TEST_F(TransmitTest, SendsTheBytesAndDeliversTheReplyWithinTheWait) {
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 1000;
  const Bytes command = {0x02, 0x43, 0x03};
  const Bytes reply = {0x06, '0'};
  auto reader = std::async(std::launch::async, [&] {
    Bytes got = Pty.ReadExactly(command.size(), 5s);
    if (got.size() == command.size()) Pty.Write(reply);
    return got;
  });

  auto start = Clock::now();
  EXPECT_TRUE(Send(command));
  auto took = Since(start);
  Bytes receivedAtReturn = Received;

  EXPECT_GE(took, 1000ms - TickGrain);
  EXPECT_EQ(reader.get(), command);
  EXPECT_EQ(receivedAtReturn, reply);
  EXPECT_TRUE(Pty.ReadAvailable(200ms).empty()) << "more than the three bytes went out";
  EXPECT_EQ(TraceCount("Writing to comm port"), 1u);
}

TEST_F(TransmitTest, WaitSleepsRatherThanSpins) {
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 1000;
  auto reader = std::async(std::launch::async, [&] {
    Bytes got = Pty.ReadExactly(3, 5s);
    Pty.Write(Bytes{0x06, '1'});
    return got;
  });
  auto cpuBefore = ThreadCpuTime();
  EXPECT_TRUE(Send({1, 2, 3}));
  auto cpu = ThreadCpuTime() - cpuBefore;
  reader.get();
  // Only a guard against a busy loop; how little it costs is for bench/.
  EXPECT_LT(cpu, 300ms);
}

TEST_F(TransmitTest, SendFromATimerDuringTheWaitFollowsInOrder) {
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 300;
  // The first block is larger than the pseudo-terminal holds and nobody
  // reads until the second is posted, so the first is still half written
  // when the second arrives in the queue.
  const Bytes first = Pattern(30000, 1), second = Pattern(20000, 99);
  std::promise<void> secondPosted;
  auto reader = std::async(std::launch::async, [&, started = secondPosted.get_future()]() mutable {
    started.wait_for(10s);
    return Pty.ReadExactly(first.size() + second.size(), 20s);
  });
  bool nestedRan = false, nestedResult = false;
  QObject context;
  QTimer::singleShot(0, &context, [&] {
    nestedRan = true;
    EXPECT_TRUE(Await([&] { return MasterReadable(Pty.Master()); }));
    nestedResult = Send(second);
    secondPosted.set_value();
  });

  EXPECT_TRUE(Send(first));
  ASSERT_TRUE(Await([&] { return nestedRan; }));
  EXPECT_TRUE(nestedResult);
  Bytes got = reader.get();
  EXPECT_EQ(got.size(), first.size() + second.size());
  EXPECT_TRUE(got == Concat(first, second)) << "blocks interleaved, reordered or cut";
}

TEST_F(TransmitTest, SendFromTheReceiveHandlerGetsItsReplyInTheNestedWait) {
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 1000;
  const Bytes a = {'A', 'A', 'A'}, b = {'B', 'B', 'B'};
  const Bytes r1 = {'r', '1'}, r2 = {'r', '2'};
  // The reader answers each command once it has it whole.
  auto reader = std::async(std::launch::async, [&] {
    Bytes got = Pty.ReadExactly(3, 5s);
    Pty.Write(r1);
    Bytes more = Pty.ReadExactly(3, 5s);
    Pty.Write(r2);
    return Concat(got, more);
  });
  bool nestedStarted = false, nestedResult = false;
  Bytes receivedAtNestedReturn;
  OnData = [&] {
    if (nestedStarted) return;
    nestedStarted = true;
    nestedResult = Send(b);
    receivedAtNestedReturn = Received;
  };

  EXPECT_TRUE(Send(a));
  EXPECT_TRUE(nestedStarted);
  EXPECT_TRUE(nestedResult);
  // The second reply is dispatched while the first one's handler is still
  // inside the nested wait.
  EXPECT_EQ(receivedAtNestedReturn, Concat(r1, r2));
  EXPECT_EQ(Received, Concat(r1, r2));
  EXPECT_EQ(reader.get(), Concat(a, b));
}

TEST_F(TransmitTest, LargestBlockGoesOutWhole) {
  ASSERT_TRUE(Port.OpenPort());
  const Bytes block = Pattern(65535, 5);
  auto reader = ReadInBackground(block.size());
  EXPECT_TRUE(Send(block));
  Bytes got = reader.get();
  EXPECT_EQ(got.size(), block.size());
  EXPECT_TRUE(got == block);
  EXPECT_TRUE(Pty.ReadAvailable(200ms).empty());
}

TEST_F(TransmitTest, EmptyBlockWritesNothingAndStillWaits) {
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 300;
  auto start = Clock::now();
  EXPECT_TRUE(Port.SendData(nullptr, 0));
  EXPECT_GE(Since(start), 300ms - TickGrain);

  // The worker is still there and nothing went ahead of the next block.
  Port.ReceDelay = 0;
  const Bytes after = {7, 8, 9};
  EXPECT_TRUE(Send(after));
  EXPECT_EQ(Pty.ReadExactly(3, 5s), after);
  EXPECT_TRUE(Pty.ReadAvailable(200ms).empty());
  EXPECT_EQ(TraceCount("Writing to comm port"), 2u);
}

class ShortDelayTest : public TransmitTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(ShortDelayTest, PendingMessagesAreProcessedOnceBeforeReturning) {
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = GetParam();
  bool timerRan = false, eventDelivered = false;
  struct TReceiver : QObject {
    bool* Flag;
    explicit TReceiver(bool* flag) : Flag(flag) {}
    bool event(QEvent* e) override {
      if (e->type() != QEvent::User) return QObject::event(e);
      *Flag = true;
      return true;
    }
  } receiver(&eventDelivered);
  QTimer::singleShot(0, &receiver, [&] { timerRan = true; });
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));

  const Bytes command = {0x10, 0x20, 0x30};
  auto start = Clock::now();
  EXPECT_TRUE(Send(command));
  EXPECT_LT(Since(start), 5s) << "a non-positive delay must not turn into a long one";
  EXPECT_TRUE(timerRan);
  EXPECT_TRUE(eventDelivered);
  EXPECT_EQ(Pty.ReadExactly(command.size(), 5s), command);
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, ShortDelayTest, ::testing::Values(0, -1, -1000, INT32_MIN),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Zero")
                                                  : "Minus" + std::to_string(-static_cast<std::int64_t>(info.param));
                         });

class ClosedPortTest : public TransmitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosedPortTest, RefusesAtOnceWithoutProcessingMessages) {
  const bool wasOpen = GetParam();
  if (wasOpen) {
    ASSERT_TRUE(Port.OpenPort());
    Port.ClosePort();
  }
  Port.ReceDelay = 1000;
  bool timerRan = false;
  QObject context;
  QTimer::singleShot(0, &context, [&] { timerRan = true; });

  auto start = Clock::now();
  EXPECT_FALSE(Send({1, 2, 3}));
  EXPECT_LT(Since(start), 500ms);
  EXPECT_FALSE(timerRan) << "a refused send must not wait";
  EXPECT_EQ(TraceCount("Write thread not created"), 1u);
}

INSTANTIATE_TEST_SUITE_P(NeverOpenedOrClosed, ClosedPortTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterClose" : "NeverOpened"; });

// Where ClosePort comes from while the worker is held up by a peer that
// never reads.
enum class TCloseFrom { TimerDuringTheWait, AfterTheSendReturned };

std::ostream& operator<<(std::ostream& out, TCloseFrom from) {
  return out << (from == TCloseFrom::TimerDuringTheWait ? "TimerDuringTheWait" : "AfterTheSendReturned");
}

class HeldWriteTest : public TransmitTest, public ::testing::WithParamInterface<TCloseFrom> {};

TEST_P(HeldWriteTest, ClosePortReturnsPromptlyAndTheBlockIsNotFinished) {
  ASSERT_TRUE(Port.OpenPort());
  const Bytes block = Pattern(60000, 3);
  std::chrono::milliseconds closeTook{-1};
  auto closeNow = [&] {
    auto start = Clock::now();
    Port.ClosePort();
    closeTook = Since(start);
  };
  QObject context;

  if (GetParam() == TCloseFrom::TimerDuringTheWait) {
    Port.ReceDelay = 1000;
    QTimer::singleShot(0, &context, [&] {
      // Held up for real: the worker has filled the buffer and waits for room.
      EXPECT_TRUE(Await([&] { return MasterReadable(Pty.Master()); }));
      closeNow();
    });
    EXPECT_TRUE(Send(block)) << "the send still runs its wait to the end";
  } else {
    Port.ReceDelay = 0;
    EXPECT_TRUE(Send(block));
    // Queued behind the held one: released unwritten when the worker stops.
    EXPECT_TRUE(Send(Pattern(100, 7)));
    EXPECT_TRUE(Send(Pattern(100, 8)));
    ASSERT_TRUE(Await([&] { return MasterReadable(Pty.Master()); }));
    closeNow();
  }

  ASSERT_GE(closeTook.count(), 0) << "ClosePort never ran";
  EXPECT_LT(closeTook, 2s) << "the worker did not notice the stop signal";
  EXPECT_FALSE(Port.IsOpen());
  EXPECT_LT(Pty.ReadAvailable(200ms).size(), block.size());
  EXPECT_EQ(TraceCount("Write thread shutting down"), 1u);
  EXPECT_EQ(TraceCount("Write thread not exiting.  Terminating it."), 0u);
  EXPECT_EQ(TraceCount("Closing TAPI"), 0u);
  EXPECT_EQ(Hangups, 0) << "a stop is not a failure";
}

INSTANTIATE_TEST_SUITE_P(Both, HeldWriteTest,
                         ::testing::Values(TCloseFrom::TimerDuringTheWait, TCloseFrom::AfterTheSendReturned),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// How the line goes away under the worker.
const std::string StartFailed = "Error to writing to CommFileGetLastError returned: \"Input/output error\"";
const std::string WaitFailed =
    "Error writing to CommFile while waitingGetLastError returned: \"Input/output error\"";

struct TFailure {
  const char* Name;
  bool WhileHeld;  // the peer closes while a write waits for room
  // The lines the failed write may leave, exactly one of them: a hang-up
  // under a held write may wake the worker with room before the line reads
  // as gone, and then the start of the next part fails instead.
  std::vector<std::string> ErrorTraces;
};

std::ostream& operator<<(std::ostream& out, const TFailure& f) { return out << f.Name; }

class WriteFailureTest : public TransmitTest, public ::testing::WithParamInterface<TFailure> {};

TEST_P(WriteFailureTest, WorkerEndsAndLaterSendsFailUntilReopened) {
  const TFailure& f = GetParam();
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 0;
  if (f.WhileHeld) {
    EXPECT_TRUE(Send(Pattern(60000, 1)));
    // Still queued when the worker ends; ASan's leak check sees them if they stay.
    EXPECT_TRUE(Send(Pattern(500, 2)));
    EXPECT_TRUE(Send(Pattern(500, 3)));
    ASSERT_TRUE(Await([&] { return MasterReadable(Pty.Master()); }));
    Pty.CloseMaster();
  } else {
    Pty.CloseMaster();
    EXPECT_TRUE(Send({1, 2, 3})) << "the post itself is accepted";
  }

  ASSERT_TRUE(Await([&] { return TraceCount("Closing TAPI") == 1; }));
  std::size_t errorLines = 0;
  for (const std::string& line : f.ErrorTraces) errorLines += TraceCount(line);
  EXPECT_EQ(errorLines, 1u) << [&] {
    std::string all;
    for (auto& l : TraceLines()) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(Await([&] { return Hangups > 0; }));

  // The worker's queue closes as it ends; from then on every post fails.
  ASSERT_TRUE(Await([&] { return !Send({4}); })) << "posts still accepted after the worker ended";
  Port.ReceDelay = 1000;
  bool timerRan = false;
  QObject context;
  QTimer::singleShot(0, &context, [&] { timerRan = true; });
  auto start = Clock::now();
  EXPECT_FALSE(Send({5, 6}));
  EXPECT_LT(Since(start), 500ms);
  EXPECT_FALSE(timerRan) << "a refused post must not wait";
  EXPECT_GE(TraceCount("Failed to Post to Write thread. "), 2u);
  EXPECT_EQ(TraceCount("Write thread shutting down"), 1u);
  EXPECT_TRUE(Port.IsOpen()) << "only the worker ended, the port stays open";

  // A new line and a new open bring a new worker.
  Port.ClosePort();
  TPtyPair fresh;
  ASSERT_FALSE(fresh.SlavePath().empty());
  fresh.BindCom(1);
  ASSERT_TRUE(Port.OpenPort());
  Port.ReceDelay = 0;
  const Bytes again = {0x41, 0x42};
  EXPECT_TRUE(Send(again));
  EXPECT_EQ(fresh.ReadExactly(again.size(), 5s), again);
  Port.ClosePort();
}

INSTANTIATE_TEST_SUITE_P(LineGone, WriteFailureTest,
                         ::testing::Values(TFailure{"BeforeTheWrite", false, {StartFailed}},
                                           TFailure{"WhileAWriteIsHeld", true, {WaitFailed, StartFailed}}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
