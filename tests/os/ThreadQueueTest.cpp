// The hand-over between threads: a run of posts wakes the owner once, and
// the hidden window delivers what waited in one trip through the loop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Await.h"

#include "os/Event.h"
#include "os/HiddenWindow.h"
#include "os/SharedBound.h"
#include "os/ThreadQueue.h"

using namespace pelcomm::os;

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TMessage Numbered(unsigned n) { return TMessage{1, n, 0}; }

// A session's post without a wake, as the receive worker makes one for a
// full block.
TStatus PostWithoutWake(const HWND& window, unsigned n, const TEvent& stop) {
  return PostSessionMessage(window, Numbered(n), 0, stop, false);
}

}  // namespace

TEST(TThreadQueue, ARunOfLaterPostsWakesTheOwnerOnce) {
  std::vector<std::uintptr_t> released;
  TThreadQueue q([&](const TMessage& m) { released.push_back(m.WParam); });
  ASSERT_TRUE(q.Valid());

  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(q.PostLater(Numbered(i)));
  EXPECT_FALSE(Readable(q.InputFd())) << "woken before the run ended";
  EXPECT_EQ(q.Waiting(), 3u);
  q.Wake();
  EXPECT_TRUE(Readable(q.InputFd()));
  q.Wake();  // nothing new: still one wake to take
  TMessage m;
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.Peek(m));
    EXPECT_EQ(m.WParam, i);
    EXPECT_EQ(Readable(q.InputFd()), i < 2) << "after message " << i;
  }
  EXPECT_FALSE(q.Peek(m));
  q.Wake();  // an empty queue wakes nobody
  EXPECT_FALSE(Readable(q.InputFd()));

  // An owner that is awake anyway takes later posts without a wake.
  ASSERT_TRUE(q.PostLater(Numbered(7)));
  ASSERT_TRUE(q.Peek(m));
  EXPECT_EQ(m.WParam, 7u);
  EXPECT_FALSE(Readable(q.InputFd()));

  // A plain post wakes at once, for what was posted later before it too.
  ASSERT_TRUE(q.PostLater(Numbered(8)));
  ASSERT_TRUE(q.Post(Numbered(9)));
  EXPECT_TRUE(Readable(q.InputFd()));
  ASSERT_TRUE(q.Peek(m));
  EXPECT_EQ(m.WParam, 8u);

  // What is never taken is released at the close, later posts included.
  ASSERT_TRUE(q.PostLater(Numbered(10)));
  q.Close();
  EXPECT_EQ(released, (std::vector<std::uintptr_t>{9, 10}));
  EXPECT_FALSE(Readable(q.InputFd()));
  EXPECT_FALSE(q.PostLater(Numbered(11)));
  EXPECT_FALSE(q.Post(Numbered(12)));
}

// A poster that never sleeps (a line that never runs dry) still gets its
// messages seen: the owner is woken once enough of them wait.
TEST(TThreadQueue, LaterPostsWakeTheOwnerAtTheBatchLimit) {
  TThreadQueue q(nullptr);
  for (std::size_t i = 1; i < TThreadQueue::BatchLimit; ++i) {
    ASSERT_TRUE(q.PostLater(Numbered(static_cast<unsigned>(i))));
    ASSERT_FALSE(Readable(q.InputFd())) << i;
  }
  ASSERT_TRUE(q.PostLater(Numbered(0)));
  EXPECT_TRUE(Readable(q.InputFd()));
}

// An owner that watches a stream: a lone later post wakes it at once, two
// wakes close together start its watch, during which later posts wake
// nobody until its own look takes them; a look that finds nothing ends it.
TEST(TThreadQueue, AWatchedOwnerIsWokenForALoneLaterPostAndLooksByItselfDuringAStream) {
  int released = 0;
  TThreadQueue q([&](const TMessage&) { ++released; }, {}, std::int64_t{600} * 1000 * 1000);
  ASSERT_TRUE(q.Valid());
  TMessage m;
  EXPECT_FALSE(q.WatchDue()) << "no watch, nothing waiting";

  ASSERT_TRUE(q.PostLater(Numbered(1)));
  EXPECT_TRUE(Readable(q.InputFd())) << "a lone later post waits for nobody";
  ASSERT_TRUE(q.Peek(m));
  EXPECT_FALSE(q.StartWatch()) << "one wake is no stream";

  ASSERT_TRUE(q.PostLater(Numbered(2)));
  EXPECT_TRUE(Readable(q.InputFd()));
  ASSERT_TRUE(q.Peek(m));
  ASSERT_TRUE(q.StartWatch()) << "a second wake soon after the first";
  EXPECT_FALSE(q.StartWatch()) << "already watching";

  for (unsigned i = 3; i < 6; ++i) ASSERT_TRUE(q.PostLater(Numbered(i)));
  EXPECT_FALSE(Readable(q.InputFd())) << "woken during its watch";
  ASSERT_TRUE(q.WatchDue());
  for (unsigned i = 3; i < 6; ++i) {
    ASSERT_TRUE(q.Peek(m));
    EXPECT_EQ(m.WParam, i);
  }
  EXPECT_FALSE(Readable(q.InputFd()));
  // A waking post, and a full batch of later ones, wake it all the same.
  ASSERT_TRUE(q.Post(Numbered(6)));
  EXPECT_TRUE(Readable(q.InputFd()));
  ASSERT_TRUE(q.Peek(m));
  for (std::size_t i = 1; i < TThreadQueue::BatchLimit; ++i) ASSERT_TRUE(q.PostLater(Numbered(7)));
  EXPECT_FALSE(Readable(q.InputFd()));
  ASSERT_TRUE(q.PostLater(Numbered(7)));
  EXPECT_TRUE(Readable(q.InputFd())) << "a batch waits for no look";
  while (q.Peek(m)) {
  }

  EXPECT_FALSE(q.WatchDue()) << "a look that finds nothing ends the watch";
  ASSERT_TRUE(q.PostLater(Numbered(8)));
  EXPECT_TRUE(Readable(q.InputFd())) << "after the watch, a later post wakes at once again";
  EXPECT_FALSE(q.HeldForLook());
  ASSERT_TRUE(q.Peek(m));

  // The poster's run ends (its line has gone quiet): what waits for the
  // look goes now, and the watch ends, which the owner hears once.
  ASSERT_TRUE(q.StartWatch());
  ASSERT_TRUE(q.PostLater(Numbered(9)));
  EXPECT_TRUE(q.HeldForLook());
  EXPECT_FALSE(Readable(q.InputFd()));
  q.RunEnded();
  EXPECT_TRUE(Readable(q.InputFd()));
  EXPECT_FALSE(q.HeldForLook());
  EXPECT_TRUE(q.WatchEnded());
  EXPECT_FALSE(q.WatchEnded());
  ASSERT_TRUE(q.Peek(m));
  EXPECT_EQ(m.WParam, 9u);
  ASSERT_TRUE(q.PostLater(Numbered(10)));
  EXPECT_TRUE(Readable(q.InputFd())) << "no watch after the run's end";

  ASSERT_TRUE(q.StartWatch()) << "a run that comes back soon is watched again";
  ASSERT_TRUE(q.PostLater(Numbered(11)));
  q.Close();
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(q.WatchDue());
  EXPECT_FALSE(q.StartWatch());
}

// The window hands a lone block over in the next trip through the loop,
// and during a stream takes what came in one look of its own, in order.
TEST(HiddenWindow, ALoneBlockGoesAtOnceAndAStreamInOneLookInOrder) {
  std::vector<std::uintptr_t> got;
  HWND window = AllocateHWnd([&](const TMessage& m) { got.push_back(m.WParam); }, nullptr);
  ASSERT_TRUE(window);
  auto stop = TEvent::Create();
  ASSERT_TRUE(stop);
  ASSERT_TRUE(PostWithoutWake(window, 0, *stop.Value));
  QCoreApplication::processEvents();
  EXPECT_EQ(got, (std::vector<std::uintptr_t>{0})) << "a lone block waited";
  ASSERT_TRUE(PostWithoutWake(window, 1, *stop.Value));
  QCoreApplication::processEvents();
  ASSERT_EQ(got.size(), 2u) << "the second of a stream waited";
  // Watching now: the rest wakes nobody, and one look takes all of it.
  for (unsigned i = 2; i < 10; ++i) ASSERT_TRUE(PostWithoutWake(window, i, *stop.Value));
  QCoreApplication::processEvents();
  EXPECT_EQ(got.size(), 2u) << "delivered without a look";
  ASSERT_TRUE(testsupport::Await([&] { return got.size() == 10; }, std::chrono::seconds(5)));
  EXPECT_EQ(got, (std::vector<std::uintptr_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  DeallocateHWnd(window);
  EXPECT_FALSE(PostWithoutWake(window, 0, *stop.Value));
  WakeWindow(window);  // no window: nothing happens
}

// A backlog of slow procedures does not keep the loop to itself: a timer
// that falls due and a descriptor that turns readable during the first
// delivery are served a few ms later, the rest of the backlog after them,
// in order.
TEST(HiddenWindow, TimersAndDescriptorsGetTheirTurnDuringALongBacklog) {
  struct TCase {
    const char* Name;
    // Armed from the first delivery; calls its argument when served.
    std::function<std::shared_ptr<void>(std::function<void()>)> Arm;
  } cases[] = {
      {"timer",
       [](std::function<void()> served) {
         auto timer = std::make_shared<QTimer>();
         timer->setSingleShot(true);
         QObject::connect(timer.get(), &QTimer::timeout, served);
         timer->start(0);
         return timer;
       }},
      {"descriptor",
       [](std::function<void()> served) {
         struct TReadable {
           int Fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
           std::unique_ptr<QSocketNotifier> Notifier;
           ~TReadable() {
             Notifier.reset();
             ::close(Fd);
           }
         };
         auto readable = std::make_shared<TReadable>();
         readable->Notifier = std::make_unique<QSocketNotifier>(readable->Fd, QSocketNotifier::Read);
         QObject::connect(readable->Notifier.get(), &QSocketNotifier::activated, [n = readable->Notifier.get(), served] {
           n->setEnabled(false);
           served();
         });
         return readable;
       }},
  };
  constexpr unsigned Backlog = 200;  // 1 ms each: far longer than one slice
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::uintptr_t> got;
    std::shared_ptr<void> armed;
    long servedAfter = -1;
    HWND window = AllocateHWnd(
        [&](const TMessage& m) {
          if (got.empty()) armed = c.Arm([&] { servedAfter = static_cast<long>(got.size()); });
          got.push_back(m.WParam);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow handler
        },
        nullptr);
    ASSERT_TRUE(window);
    auto stop = TEvent::Create();
    ASSERT_TRUE(stop);
    for (unsigned i = 0; i < Backlog; ++i) ASSERT_TRUE(PostSessionMessage(window, Numbered(i), 0, *stop.Value, true));
    ASSERT_TRUE(testsupport::Await([&] { return got.size() == Backlog; }, std::chrono::seconds(20)));
    EXPECT_TRUE(servedAfter >= 1 && servedAfter <= 20)
        << "served after " << servedAfter << " deliveries (-1: only after the whole backlog)";
    std::vector<std::uintptr_t> inOrder(Backlog);
    for (unsigned i = 0; i < Backlog; ++i) inOrder[i] = i;
    EXPECT_EQ(got, inOrder);
    DeallocateHWnd(window);
  }
}

// A procedure may let its window go, as a handler that destroys the
// component would: the rest of the run is released, never delivered.
TEST(HiddenWindow, AProcedureThatLetsTheWindowGoEndsTheRun) {
  int delivered = 0, released = 0;
  HWND window;
  window = AllocateHWnd(
      [&](const TMessage&) {
        ++delivered;
        DeallocateHWnd(window);
      },
      [&](const TMessage&) { ++released; });
  ASSERT_TRUE(window);
  auto stop = TEvent::Create();
  ASSERT_TRUE(stop);
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(PostWithoutWake(window, i, *stop.Value));
  WakeWindow(window);
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(window);
}

// A refusing bound: a post that would pass either figure fails and leaves
// the queue as it was, the poster keeping what it carries; taking one
// message makes room for the next.
TEST(TThreadQueue, ARefusingBoundTurnsAwayWhatWouldPassIt) {
  struct TCase {
    const char* Name;
    TQueueBound Bound;
    std::size_t Bytes;     // each post counts this much
    std::size_t Accepted;  // posts taken before the first refusal
  } cases[] = {
      {"messages", {3, SIZE_MAX, TQueueBound::Refuse}, 1000, 3},
      {"bytes", {100, 1000, TQueueBound::Refuse}, 300, 3},
      {"bytes, exactly filled", {100, 900, TQueueBound::Refuse}, 300, 3},
      {"empty messages count too", {2, 10, TQueueBound::Refuse}, 0, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int released = 0;
    TThreadQueue q([&](const TMessage&) { ++released; }, c.Bound);
    ASSERT_TRUE(q.Valid());
    std::size_t accepted = 0;
    for (unsigned i = 0; i < 10; ++i) {
      TStatus posted = q.Post(Numbered(i), {c.Bytes});
      if (!posted) {
        EXPECT_EQ(posted.Error.Code, ENOBUFS);
        break;
      }
      ++accepted;
    }
    EXPECT_EQ(accepted, c.Accepted);
    EXPECT_EQ(q.Waiting(), c.Accepted);
    EXPECT_EQ(q.WaitingBytes(), c.Accepted * c.Bytes);
    EXPECT_EQ(released, 0) << "a refused post's payload stays with its poster";
    EXPECT_EQ(q.HoldBack(), -1) << "a refusing queue never asks a poster to wait";

    TMessage m;
    ASSERT_TRUE(q.Peek(m));
    EXPECT_EQ(m.WParam, 0u);
    EXPECT_TRUE(q.Post(Numbered(99), {c.Bytes})) << "room after one was taken";
    EXPECT_FALSE(q.Post(Numbered(100), {c.Bytes}));
    q.Close();
    EXPECT_EQ(released, static_cast<int>(c.Accepted));
    EXPECT_EQ(q.WaitingBytes(), 0u);
  }
}

// A holding-back bound takes every post, and tells its poster to hold back
// from the bound until the owner has taken the queue below half of it.
TEST(TThreadQueue, AHoldingBackBoundWakesItsPosterAtHalf) {
  struct TCase {
    const char* Name;
    TQueueBound Bound;
    std::size_t Bytes;  // each post counts this much
    std::size_t Full;   // messages at the bound
    std::size_t Room;   // messages left when room comes back
  } cases[] = {
      {"bytes", {100, 1000, TQueueBound::HoldBack}, 100, 10, 4},
      {"messages", {8, SIZE_MAX, TQueueBound::HoldBack}, 1, 8, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TThreadQueue q(nullptr, c.Bound);
    ASSERT_TRUE(q.Valid());
    for (std::size_t i = 0; i + 1 < c.Full; ++i) ASSERT_TRUE(q.Post(Numbered(1), {c.Bytes, false}));
    EXPECT_EQ(q.HoldBack(), -1) << "below the bound";
    ASSERT_TRUE(q.Post(Numbered(1), {c.Bytes, false}));
    EXPECT_FALSE(Readable(q.InputFd())) << "posted without a wake";
    int room = q.HoldBack();
    ASSERT_GE(room, 0);
    EXPECT_TRUE(Readable(q.InputFd())) << "the owner is woken for what its poster waits on";
    EXPECT_FALSE(Readable(room));
    ASSERT_TRUE(q.Post(Numbered(2), {c.Bytes})) << "never refused for the bound";

    TMessage m;
    while (q.Waiting() > c.Room + 1) {
      ASSERT_TRUE(q.Peek(m));
      EXPECT_FALSE(Readable(room)) << "woken with " << q.Waiting() << " still waiting";
    }
    ASSERT_TRUE(q.Peek(m));
    EXPECT_TRUE(Readable(room)) << "no room with " << q.Waiting() << " waiting";
    EXPECT_EQ(q.HoldBack(), -1);
    // At the bound once more, the poster sleeps again on a fresh signal.
    while (q.Waiting() < c.Full) ASSERT_TRUE(q.Post(Numbered(3), {c.Bytes}));
    room = q.HoldBack();
    ASSERT_GE(room, 0);
    EXPECT_FALSE(Readable(room));
    // A queue that closes leaves nothing to wait for.
    q.Close();
    EXPECT_TRUE(Readable(room));
    EXPECT_EQ(q.HoldBack(), -1);
  }
}

// Messages removed by number give their room back as taken ones do.
TEST(TThreadQueue, RemovedMessagesGiveTheirRoomBack) {
  std::vector<std::uintptr_t> released;
  TThreadQueue q([&](const TMessage& m) { released.push_back(m.WParam); },
                 TQueueBound{100, 1000, TQueueBound::HoldBack});
  for (unsigned i = 0; i < 10; ++i) ASSERT_TRUE(q.Post(TMessage{i % 2 ? 2u : 1u, i, 0}, {100}));
  int room = q.HoldBack();
  ASSERT_GE(room, 0);
  q.Remove(1);
  EXPECT_EQ(released, (std::vector<std::uintptr_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(q.WaitingBytes(), 500u);
  EXPECT_FALSE(Readable(room)) << "half is no room yet";
  q.Remove(3);  // nothing of that number: nothing changes
  EXPECT_EQ(q.Waiting(), 5u);
  TMessage m;
  ASSERT_TRUE(q.Peek(m));
  EXPECT_EQ(m.WParam, 1u);
  EXPECT_TRUE(Readable(room));
  q.Remove(2);
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.WaitingBytes(), 0u);
  EXPECT_FALSE(Readable(q.InputFd()));
}

// A post tied to a stop signal is refused once it is set, so what is
// removed after setting it is all there will ever be.
TEST(TThreadQueue, APostIsRefusedOnceItsStopIsSet) {
  auto stop = TEvent::Create();
  ASSERT_TRUE(stop);
  TThreadQueue q(nullptr);
  ASSERT_TRUE(q.Post(Numbered(1), {0, true, stop.Value.get()}));
  stop.Value->Set();
  TStatus refused = q.Post(Numbered(2), {0, true, stop.Value.get()});
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.Error.Code, ECANCELED);
  EXPECT_TRUE(q.Post(Numbered(3))) << "posts of no session go on";
  EXPECT_EQ(q.Waiting(), 2u);
}

// A window's bound: blocks of a session past it are taken, the poster is
// told to hold back and sees room once the GUI thread has delivered half.
TEST(HiddenWindow, BlocksPastTheBoundAreTakenAndThePosterHoldsBack) {
  auto stop = TEvent::Create();
  ASSERT_TRUE(stop);
  std::size_t delivered = 0;
  int room = -1;
  bool roomBeforeHalf = false;
  HWND window = AllocateHWnd(
      [&](const TMessage&) {
        ++delivered;
        if (room >= 0 && Readable(room) && delivered < WindowBacklogBytes / 2 / 4096) roomBeforeHalf = true;
      },
      nullptr);
  ASSERT_TRUE(window);
  const std::size_t full = WindowBacklogBytes / 4096;
  for (std::size_t i = 0; i < full; ++i) {
    ASSERT_EQ(HoldBack(window), -1) << i;
    ASSERT_TRUE(PostSessionMessage(window, TMessage{1, i, 0}, 4096, *stop.Value, false));
  }
  room = HoldBack(window);
  ASSERT_GE(room, 0);
  EXPECT_TRUE(PostSessionMessage(window, TMessage{1, full, 0}, 4096, *stop.Value, true));
  // One trip through the loop delivers the run; a few more are no harm.
  for (int i = 0; i < 10 && !Readable(room); ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(Readable(room));
  EXPECT_FALSE(roomBeforeHalf);
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, full + 1);
  EXPECT_EQ(HoldBack(window), -1);
  DeallocateHWnd(window);
}

// Queues that share a bound: a poster holds back once all of them together
// reach it, though its own queue is far from its own bound, and is woken
// once the owner has taken them below half of it, from whichever queue.
TEST(TThreadQueue, ASharedBoundHoldsBackEveryPosterUntilAllAreBelowHalf) {
  TSharedBound shared(1000);
  const TQueueBound own{100, 900, TQueueBound::HoldBack, &shared};
  TThreadQueue a(nullptr, own), b(nullptr, own);
  ASSERT_TRUE(a.Valid() && b.Valid());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.Post(Numbered(1), {200, false}));
  EXPECT_EQ(a.HoldBack(), -1) << "below both bounds";
  EXPECT_EQ(b.HoldBack(), -1);
  ASSERT_TRUE(b.Post(Numbered(2), {200, false}));
  EXPECT_EQ(shared.Bytes(), 1000u);
  int roomA = a.HoldBack(), roomB = b.HoldBack();
  ASSERT_GE(roomA, 0) << "at the shared bound";
  ASSERT_GE(roomB, 0) << "at the shared bound, though its own queue holds 200 of 900";
  EXPECT_TRUE(Readable(b.InputFd())) << "the owner is woken for what its poster waits on";
  EXPECT_FALSE(Readable(roomA));
  EXPECT_FALSE(Readable(roomB));

  TMessage m;
  ASSERT_TRUE(a.Peek(m));
  ASSERT_TRUE(a.Peek(m));
  EXPECT_FALSE(Readable(roomB)) << "600 left: not below half";
  ASSERT_TRUE(b.Peek(m));
  EXPECT_TRUE(Readable(roomA));
  EXPECT_TRUE(Readable(roomB)) << "woken by what was taken from the other queue";
  EXPECT_EQ(a.HoldBack(), -1);
  EXPECT_EQ(b.HoldBack(), -1);

  // A queue that closes gives its share back and leaves nobody waiting.
  ASSERT_TRUE(b.Post(Numbered(3), {600}));
  roomB = b.HoldBack();
  ASSERT_GE(roomB, 0);
  EXPECT_FALSE(Readable(roomB));
  a.Close();
  EXPECT_EQ(shared.Bytes(), 600u);
  b.Close();
  EXPECT_TRUE(Readable(roomB));
  EXPECT_EQ(shared.Bytes(), 0u);
}
