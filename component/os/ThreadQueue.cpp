#include "ThreadQueue.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Descriptor.h"

namespace pelcomm::os {

namespace {
std::int64_t NowUs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
}  // namespace

TThreadQueue::TThreadQueue(TReleaseProc release)
    : Release(std::move(release)), InputFd_(OwnEventFd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TThreadQueue::~TThreadQueue() {
  Close();
  if (InputFd_ >= 0) ::close(InputFd_);
}

// The descriptor is readable from a wake until the queue runs empty: one
// write and one read for a whole run of messages.
void TThreadQueue::SignalLocked() {
  Unseen = 0;
  if (Signalled) return;
  Signalled = true;
  std::uint64_t one = 1;
  Retry([&] { return ::write(InputFd_, &one, sizeof one); });
}

void TThreadQueue::UnsignalLocked() {
  Unseen = 0;
  if (!Signalled) return;
  Signalled = false;
  std::uint64_t value;
  Retry([&] { return ::read(InputFd_, &value, sizeof value); });
}

TStatus TThreadQueue::Queue(const TMessage& message, bool wake) {
  std::lock_guard<std::mutex> g(Lock);
  if (Closed || InputFd_ < 0) return TError{EPIPE, "PostMessage"};
  try {
    Pending.push_back(message);
  } catch (const std::bad_alloc&) {
    return TError{ENOMEM, "PostMessage"};
  }
  if (wake || Signalled) {
    SignalLocked();
  } else {
    if (Unseen == 0) UnseenSinceUs = NowUs();
    if (++Unseen >= BatchLimit) SignalLocked();
  }
  return {};
}

TStatus TThreadQueue::Post(const TMessage& message) { return Queue(message, true); }

TStatus TThreadQueue::PostLater(const TMessage& message) { return Queue(message, false); }

void TThreadQueue::Wake() {
  std::lock_guard<std::mutex> g(Lock);
  if (!Pending.empty()) SignalLocked();
}

int TThreadQueue::WakeIfDue(int delayMs) {
  std::lock_guard<std::mutex> g(Lock);
  if (Signalled || Unseen == 0 || Pending.empty()) return -1;
  std::int64_t left = UnseenSinceUs + std::int64_t{delayMs} * 1000 - NowUs();
  if (left <= 0) {
    SignalLocked();
    return -1;
  }
  return static_cast<int>((left + 999) / 1000);
}

bool TThreadQueue::Peek(TMessage& message) {
  std::lock_guard<std::mutex> g(Lock);
  if (Pending.empty()) return false;
  message = Pending.front();
  Pending.pop_front();
  if (Pending.empty()) UnsignalLocked();
  return true;
}

std::size_t TThreadQueue::Waiting() {
  std::lock_guard<std::mutex> g(Lock);
  return Pending.size();
}

// Released under the lock, in place: a second container would have to be
// allocated (an empty deque allocates), and a close must not fail. Release
// only frees, so it never waits.
void TThreadQueue::Remove(unsigned msg) {
  std::lock_guard<std::mutex> g(Lock);
  for (auto it = Pending.begin(); it != Pending.end();) {
    if (it->Msg == msg) {
      if (Release) Release(*it);
      it = Pending.erase(it);
    } else {
      ++it;
    }
  }
  if (Pending.empty()) UnsignalLocked();
}

void TThreadQueue::Close() {
  std::lock_guard<std::mutex> g(Lock);
  Closed = true;
  if (Release)
    for (const TMessage& m : Pending) Release(m);
  Pending.clear();
  UnsignalLocked();
}

}  // namespace pelcomm::os
