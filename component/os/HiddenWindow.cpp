#include "HiddenWindow.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <deque>
#include <mutex>

namespace pelcomm::os {

// The queue is ours, under our own mutex, so the hand-over between threads
// stays visible to ThreadSanitizer; Qt is only asked to wake the GUI thread,
// through a descriptor that is readable while messages wait.
class TWindow {
 public:
  TWindow(TWndProc proc, TReleaseProc release, int fd)
      : Proc(std::move(proc)), Release(std::move(release)), WakeFd(fd),
        Notifier(new QSocketNotifier(fd, QSocketNotifier::Read)) {
    QObject::connect(Notifier, &QSocketNotifier::activated, [this] { DispatchOne(); });
  }

  ~TWindow() {
    Destroy();
    ::close(WakeFd);
  }

  bool Post(const TMessage& m) {
    std::lock_guard<std::mutex> g(Lock);
    if (!Alive) {
      errno = EBADF;
      return false;
    }
    try {
      Pending.push_back(m);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return false;
    }
    if (Pending.size() == 1) Signal(true);
    return true;
  }

  // On the GUI thread: stop delivering, release what was never delivered.
  void Destroy() {
    std::deque<TMessage> left;
    {
      std::lock_guard<std::mutex> g(Lock);
      if (!Alive) return;
      Alive = false;
      left.swap(Pending);
      Signal(false);
    }
    delete Notifier;
    Notifier = nullptr;
    if (Release)
      for (const TMessage& m : left) Release(m);
  }

 private:
  // One message per wake-up: the loop stays fair to clicks and repaints, and
  // a nested loop inside the procedure (a send's wait, a message box) goes
  // on delivering the following messages in order.
  void DispatchOne() {
    TMessage m;
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Pending.empty()) {
        Signal(false);
        return;
      }
      m = Pending.front();
      Pending.pop_front();
      if (Pending.empty()) Signal(false);
    }
    Proc(m);
  }

  void Signal(bool on) {
    std::uint64_t v = 1;
    if (on) {
      while (::write(WakeFd, &v, sizeof v) < 0 && errno == EINTR) {
      }
    } else {
      while (::read(WakeFd, &v, sizeof v) < 0 && errno == EINTR) {
      }
    }
  }

  TWndProc Proc;
  TReleaseProc Release;
  int WakeFd;
  QSocketNotifier* Notifier;
  std::mutex Lock;
  std::deque<TMessage> Pending;
  bool Alive = true;
};

HWND AllocateHWnd(TWndProc proc, TReleaseProc release) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_shared<TWindow>(std::move(proc), std::move(release), fd);
}

void DeallocateHWnd(HWND& window) {
  if (window) window->Destroy();
  window.reset();
}

bool PostMessage(const HWND& window, unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam) {
  if (!window) {
    errno = EBADF;
    return false;
  }
  return window->Post(TMessage{msg, wParam, lParam});
}

}  // namespace pelcomm::os
