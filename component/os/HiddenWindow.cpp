#include "HiddenWindow.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>

#include "ThreadQueue.h"
#include "Tick.h"

namespace pelcomm::os {

namespace {
// All windows are the GUI thread's: what waits in all of them together is
// bounded too. Never destroyed, for a window a let-go worker still holds.
TSharedBound& WindowsBound() {
  static TSharedBound* bound = new TSharedBound(WindowsBacklogBytes);
  return *bound;
}
}  // namespace

// The queue is ours, under our own mutex, so the hand-over between threads
// stays visible to ThreadSanitizer; Qt is only asked to wake the GUI thread,
// through the queue's descriptor, which is readable while messages wait.
class TWindow : public std::enable_shared_from_this<TWindow> {
 public:
  TWindow(TWndProc proc, TReleaseProc release)
      : Proc(std::move(proc)),
        Queue(std::move(release), TQueueBound{WindowQueueMessages, WindowBacklogBytes, TQueueBound::HoldBack, &WindowsBound()},
              std::int64_t{StreamWatchMs} * 1000) {
    if (!Queue.Valid()) return;
    Notifier = new QSocketNotifier(Queue.InputFd(), QSocketNotifier::Read);
    QObject::connect(Notifier, &QSocketNotifier::activated, [this] { Woken(); });
    Watch = new QTimer;
    Watch->setSingleShot(true);
    Watch->setInterval(StreamWatchMs);
    QObject::connect(Watch, &QTimer::timeout, [this] { Look(); });
  }

  ~TWindow() { Destroy(); }

  bool Valid() const { return Queue.Valid(); }
  TStatus Post(const TMessage& m, const TThreadQueue::TPost& how) { return Queue.Post(m, how); }
  int HoldBack() { return Queue.HoldBack(); }
  void Wake() { Queue.Wake(); }
  bool HeldForLook() const { return Queue.HeldForLook(); }
  void RunEnded() { Queue.RunEnded(); }
  void Remove(unsigned msg) { Queue.Remove(msg); }

  // On the GUI thread: stop delivering, release what was never delivered.
  void Destroy() {
    if (!Notifier) return;
    Queue.Close();
    delete Notifier;
    Notifier = nullptr;
    delete Watch;
    Watch = nullptr;
  }

 private:
  // Woken through the descriptor: what waits, then a watch if a stream
  // has begun.
  void Woken() {
    auto keep = weak_from_this().lock();
    DispatchWaiting();
    if (!Watch) return;  // let go by a procedure
    if (Queue.WatchEnded()) Watch->stop();
    if (Queue.StartWatch()) Watch->start();
  }

  // A stream's blocks, taken without anyone being woken for them; the
  // watch ends once a look finds none.
  void Look() {
    auto keep = weak_from_this().lock();
    if (!Queue.WatchDue()) return;
    DispatchWaiting();
    if (!Watch) return;  // let go by a procedure
    Watch->start();
    Queue.Wake();  // what a slice left over: the descriptor brings the loop back
  }

  // What waited at the wake-up, and no more, for at most one slice of time:
  // a run of blocks costs one trip through the event loop, and slow
  // procedures hand the loop back after the slice, so timers, signals,
  // clicks and repaints get their turn in between. What is left stays
  // queued in order and the descriptor stays readable, so the loop comes
  // straight back for it. Each message is taken off the queue just before
  // its procedure runs, so a nested loop inside the procedure (a send's
  // wait, a message box) goes on delivering the following messages in
  // order, and this loop then carries on after them.
  void DispatchWaiting() {
    // A procedure may let the window go (its owner destroyed in a handler):
    // the loop then finds the queue closed, in a window still alive.
    auto keep = weak_from_this().lock();
    const std::int64_t until = MonotonicUs() + DispatchSliceUs;
    TMessage m;
    for (std::size_t n = Queue.Waiting(); n > 0 && Queue.Peek(m); --n) {
      Proc(m);
      if (MonotonicUs() >= until) break;
    }
  }

  TWndProc Proc;
  TThreadQueue Queue;
  QSocketNotifier* Notifier = nullptr;
  QTimer* Watch = nullptr;
};

HWND AllocateHWnd(TWndProc proc, TReleaseProc release) {
  auto window = std::make_shared<TWindow>(std::move(proc), std::move(release));
  if (!window->Valid()) return nullptr;
  return window;
}

void DeallocateHWnd(HWND& window) {
  if (window) window->Destroy();
  window.reset();
}

void RemoveMessages(const HWND& window, unsigned msg) {
  if (window) window->Remove(msg);
}

void WakeWindow(const HWND& window) {
  if (window) window->Wake();
}

TStatus PostSessionMessage(const HWND& window, const TMessage& message, std::size_t bytes, const TEvent& stop,
                           bool wake) {
  if (!window) return TError{EBADF, "PostMessage"};
  return window->Post(message, TThreadQueue::TPost{bytes, wake, &stop});
}

int HoldBack(const HWND& window) { return window ? window->HoldBack() : -1; }

bool HeldForLook(const HWND& window) { return window && window->HeldForLook(); }

void RunEnded(const HWND& window) {
  if (window) window->RunEnded();
}


}  // namespace pelcomm::os
