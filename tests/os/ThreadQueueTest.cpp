// The hand-over between threads: a run of posts wakes the owner once, and
// the hidden window delivers what waited in one trip through the loop.
#include <gtest/gtest.h>
#include <poll.h>

#include <QCoreApplication>
#include <vector>

#include "os/HiddenWindow.h"
#include "os/ThreadQueue.h"

using namespace pelcomm::os;

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TMessage Numbered(unsigned n) { return TMessage{1, n, 0}; }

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

// A run of later posts wakes the owner a given time after its first post.
TEST(TThreadQueue, WakeIfDueWakesOnceTheFirstLaterPostHasWaited) {
  TThreadQueue q(nullptr);
  EXPECT_EQ(q.WakeIfDue(0), -1) << "nothing to wake for";
  ASSERT_TRUE(q.PostLater(Numbered(1)));
  int left = q.WakeIfDue(60000);
  EXPECT_GT(left, 59000);
  EXPECT_LE(left, 60000);
  EXPECT_FALSE(Readable(q.InputFd()));
  EXPECT_EQ(q.WakeIfDue(0), -1);
  EXPECT_TRUE(Readable(q.InputFd()));
  EXPECT_EQ(q.WakeIfDue(0), -1) << "already woken";
  TMessage m;
  ASSERT_TRUE(q.Peek(m));
  EXPECT_FALSE(Readable(q.InputFd()));
}

TEST(HiddenWindow, OneTripThroughTheLoopDeliversTheWholeRunInOrder) {
  std::vector<std::uintptr_t> got;
  HWND window = AllocateHWnd([&](const TMessage& m) { got.push_back(m.WParam); }, nullptr);
  ASSERT_TRUE(window);
  for (unsigned i = 0; i < 10; ++i) ASSERT_TRUE(PostMessageLater(window, 1, i, 0));
  QCoreApplication::processEvents();
  EXPECT_TRUE(got.empty()) << "delivered without a wake";
  WakeWindow(window);
  QCoreApplication::processEvents();
  EXPECT_EQ(got, (std::vector<std::uintptr_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  DeallocateHWnd(window);
  EXPECT_FALSE(PostMessageLater(window, 1, 0, 0));
  WakeWindow(window);  // no window: nothing happens
  EXPECT_EQ(WakeWindowIfDue(window, 0), -1);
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
  for (unsigned i = 0; i < 3; ++i) ASSERT_TRUE(PostMessageLater(window, 1, i, 0));
  WakeWindow(window);
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(window);
}
