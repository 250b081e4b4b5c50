#include "ThreadQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "Descriptor.h"
#include "Tick.h"

namespace pelcomm::os {

TThreadQueue::TThreadQueue(TReleaseProc release, TQueueBound bound, std::int64_t watchUs)
    : Release(std::move(release)), Bound(bound), WatchUs(watchUs), InputFd_(OwnEventFd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (Bound.Past == TQueueBound::HoldBack)
    if (auto room = TEvent::Create(); room) Room = std::move(room.Value);
}

TThreadQueue::~TThreadQueue() {
  Close();
  if (InputFd_ >= 0) ::close(InputFd_);
}

// The descriptor is readable from a wake until the queue runs empty: one
// write and one read for a whole run of messages.
void TThreadQueue::SignalLocked() {
  Unseen = 0;
  Held.store(false, std::memory_order_relaxed);
  if (Signalled) return;
  Signalled = true;
  std::uint64_t one = 1;
  Retry([&] { return ::write(InputFd_, &one, sizeof one); });
}

void TThreadQueue::UnsignalLocked() {
  Unseen = 0;
  Held.store(false, std::memory_order_relaxed);
  if (!Signalled) return;
  Signalled = false;
  std::uint64_t value;
  Retry([&] { return ::read(InputFd_, &value, sizeof value); });
}

bool TThreadQueue::AtBoundLocked() const {
  return Pending.size() >= Bound.Messages || PendingBytes >= Bound.Bytes;
}

// Room comes back at half the bound, not at the first message taken: a
// poster that holds back is woken once for a good run, not once a block.
void TThreadQueue::TakenLocked(const TEntry& entry) {
  PendingBytes -= entry.Bytes;
  if (Bound.Past != TQueueBound::HoldBack) return;
  if (Bound.Shared && entry.Bytes) Bound.Shared->Taken(entry.Bytes);
  if (Full.load(std::memory_order_relaxed) && !AtBoundLocked()) Full.store(false, std::memory_order_release);
  if (RoomWanted && Pending.size() < Bound.Messages / 2 && PendingBytes < Bound.Bytes / 2) {
    RoomWanted = false;
    Room->Set();
  }
}

TStatus TThreadQueue::Post(const TMessage& message, const TPost& how) {
  std::lock_guard<std::mutex> g(Lock);
  if (Closed || !Valid()) return TError{EPIPE, "PostMessage"};
  if (how.Unless && how.Unless->IsSet()) return TError{ECANCELED, "PostMessage"};
  if (Bound.Past == TQueueBound::Refuse &&
      (Pending.size() >= Bound.Messages || how.Bytes > Bound.Bytes - PendingBytes))
    return TError{ENOBUFS, "PostMessage"};
  try {
    Pending.push_back(TEntry{message, how.Bytes});
  } catch (const std::bad_alloc&) {
    return TError{ENOMEM, "PostMessage"};
  }
  PendingBytes += how.Bytes;
  if (Bound.Past == TQueueBound::HoldBack && Bound.Shared && how.Bytes) Bound.Shared->Added(how.Bytes);
  if (Bound.Past == TQueueBound::HoldBack && AtBoundLocked()) Full.store(true, std::memory_order_release);
  if (how.Wake || Signalled) {
    SignalLocked();
  } else if (WatchUs > 0 && !Watching) {
    // Nobody looks by itself: the line may have gone quiet after this
    // block, so it is handed over now. Two such wakes close together are
    // a stream, which the owner then watches.
    const std::int64_t now = MonotonicUs();
    if (now - LaterWokeUs < WatchUs) WatchWanted = true;
    LaterWokeUs = now;
    SignalLocked();
  } else if (++Unseen >= BatchLimit) {
    SignalLocked();
  } else {
    Held.store(true, std::memory_order_relaxed);
  }
  return {};
}

void TThreadQueue::Wake() {
  std::lock_guard<std::mutex> g(Lock);
  if (!Pending.empty()) SignalLocked();
}

bool TThreadQueue::StartWatch() {
  std::lock_guard<std::mutex> g(Lock);
  if (Watching || !WatchWanted || Closed) return false;
  WatchWanted = false;
  Watching = true;
  return true;
}

bool TThreadQueue::WatchDue() {
  std::lock_guard<std::mutex> g(Lock);
  if (Pending.empty() || Closed) {
    Watching = false;
    return false;
  }
  // The owner takes them now, without the descriptor.
  Unseen = 0;
  Held.store(false, std::memory_order_relaxed);
  return true;
}

void TThreadQueue::RunEnded() {
  std::lock_guard<std::mutex> g(Lock);
  Held.store(false, std::memory_order_relaxed);
  if (Closed) return;
  if (Watching) {
    Watching = false;
    Ended = true;
    // The run's last wake: a run that comes back soon is watched again.
    LaterWokeUs = MonotonicUs();
  }
  if (!Pending.empty()) SignalLocked();
}

bool TThreadQueue::WatchEnded() {
  std::lock_guard<std::mutex> g(Lock);
  bool ended = Ended;
  Ended = false;
  return ended;
}

int TThreadQueue::HoldBack() {
  const bool shared = Bound.Shared && Bound.Shared->Over();
  if (!Full.load(std::memory_order_acquire) && !shared) return -1;
  std::lock_guard<std::mutex> g(Lock);
  if (Closed) return -1;
  // Reset and Set both happen under the lock (the shared bound's own, for
  // its waiters), so neither races the other.
  if (AtBoundLocked()) {
    RoomWanted = true;
    Room->Reset();
  } else {
    Room->Reset();
    if (!shared || !Bound.Shared->WaitIfOver(*Room)) return -1;
  }
  // The owner may not have been woken for the blocks posted without a wake.
  SignalLocked();
  return Room->Fd();
}

bool TThreadQueue::Peek(TMessage& message) {
  std::lock_guard<std::mutex> g(Lock);
  if (Pending.empty()) return false;
  TEntry entry = Pending.front();
  Pending.pop_front();
  TakenLocked(entry);
  message = entry.Message;
  if (Pending.empty()) UnsignalLocked();
  return true;
}

std::size_t TThreadQueue::Waiting() {
  std::lock_guard<std::mutex> g(Lock);
  return Pending.size();
}

std::size_t TThreadQueue::WaitingBytes() {
  std::lock_guard<std::mutex> g(Lock);
  return PendingBytes;
}

// Released under the lock, in place: a second container would have to be
// allocated (an empty deque allocates), and a close must not fail. Release
// only frees, so it never waits and never comes back to the queue.
void TThreadQueue::Remove(unsigned msg) {
  std::lock_guard<std::mutex> g(Lock);
  for (auto it = Pending.begin(); it != Pending.end();) {
    if (it->Message.Msg != msg) {
      ++it;
      continue;
    }
    TEntry entry = *it;
    it = Pending.erase(it);
    TakenLocked(entry);
    if (Release) Release(entry.Message);
  }
  if (Pending.empty()) UnsignalLocked();
}

void TThreadQueue::Close() {
  std::lock_guard<std::mutex> g(Lock);
  Closed = true;
  while (!Pending.empty()) {
    TEntry entry = Pending.front();
    Pending.pop_front();
    TakenLocked(entry);
    if (Release) Release(entry.Message);
  }
  UnsignalLocked();
  // A poster holding back has nothing more to wait for.
  if (Room) {
    if (Bound.Shared) Bound.Shared->Forget(*Room);
    RoomWanted = false;
    Room->Set();
  }
  Full.store(false, std::memory_order_release);
}

}  // namespace pelcomm::os
