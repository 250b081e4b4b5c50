#pragma once
// A thread's message queue: posts from any thread, taken in order by its
// owner, with a descriptor that is readable while input is waiting. The
// owner is woken once for a run of posts, not once per message. What waits
// may be bounded, in messages and in the bytes their posters count for them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Error.h"
#include "Event.h"
#include "Message.h"
#include "SharedBound.h"

namespace pelcomm::os {

// How much may wait in a queue, and what a post past it meets: Refuse, the
// post fails (the poster keeps what the message carries); HoldBack, the
// post is taken and the poster is told to hold back until the owner has
// taken the queue below half the bound (see HoldBack).
// Shared, with HoldBack: the bytes of this queue count against that bound
// too, and a poster holds back at either.
struct TQueueBound {
  enum TPast { Refuse, HoldBack };
  std::size_t Messages = SIZE_MAX;
  std::size_t Bytes = SIZE_MAX;
  TPast Past = Refuse;
  TSharedBound* Shared = nullptr;
};

class TThreadQueue {
 public:
  // Release frees the payload of messages left undelivered. WatchUs > 0:
  // the owner looks at the queue by itself while a run of later posts
  // lasts (see StartWatch), and a later post that finds it not watching
  // wakes it at once.
  explicit TThreadQueue(TReleaseProc release, TQueueBound bound = {}, std::int64_t watchUs = 0);
  ~TThreadQueue();  // releases what is still queued
  TThreadQueue(const TThreadQueue&) = delete;
  TThreadQueue& operator=(const TThreadQueue&) = delete;

  bool Valid() const { return InputFd_ >= 0 && (Bound.Past != TQueueBound::HoldBack || Room); }

  // How one post counts and when it is refused.
  struct TPost {
    std::size_t Bytes = 0;  // counted against the bound's bytes
    // False: queued without waking the owner, for a poster with more to
    // come. The owner is woken by the next Wake or waking post, or once
    // BatchLimit messages wait unseen. An owner still awake takes them
    // anyway; with WatchUs, so does one that is watching, and one that is
    // not is woken at once.
    bool Wake = true;
    // Refused once this is set. The test and the queueing are one step
    // under the queue's lock, so whoever sets it and then removes what is
    // queued leaves nothing of those posts behind.
    const TEvent* Unless = nullptr;
  };
  // An error once the queue is closed or could not be made, past a Refuse
  // bound (ENOBUFS), or once how.Unless is set.
  TStatus Post(const TMessage& message, const TPost& how);
  TStatus Post(const TMessage& message) { return Post(message, TPost{}); }
  TStatus PostLater(const TMessage& message) { return Post(message, TPost{0, false, nullptr}); }
  // Wakes the owner if messages wait that it has not been woken for.
  void Wake();
  // A GUI thread's wake-up costs as much as a few hundred KiB of copying:
  // a busy line's full blocks are handed over 128 KiB a wake at most.
  static constexpr std::size_t BatchLimit = 64;

  // With WatchUs, on the owner after it took what it was woken for: true
  // when later posts have woken it twice within WatchUs (a stream, not a
  // lone block). The owner then looks again WatchUs later by itself, and
  // later posts meanwhile wake nobody: a stream costs its owner one wake
  // per WatchUs and its poster no wake of its own.
  bool StartWatch();
  // The owner's look, WatchUs after the last: true while messages wait,
  // which it then takes and looks again after WatchUs; false when none
  // came, and the watch ends: the next later post wakes it at once.
  bool WatchDue();
  // For a poster whose line has gone quiet: later posts wait for the
  // owner's look. Costs no lock.
  bool HeldForLook() const { return Held.load(std::memory_order_relaxed); }
  // The run is over: the owner is woken for what waits now, and its watch
  // ends (WatchEnded tells it so, once, to let its own timer go).
  void RunEnded();
  bool WatchEnded();

  // For a HoldBack bound: -1 while the queue is below its bound (or closed).
  // At the bound: wakes the owner for what waits and returns a descriptor
  // that becomes readable once the owner has taken the queue below half of
  // the bound, in messages and in bytes; the poster sleeps on it and asks
  // again. The same at the shared bound, until all its queues are below
  // half of it. Costs no lock while there is room.
  int HoldBack();

  // Takes the oldest message without waiting; false when there is none.
  bool Peek(TMessage& message);
  std::size_t Waiting();  // how many messages are queued
  std::size_t WaitingBytes();  // the bytes their posters counted for them
  // Takes out every queued message with this number, releasing what each
  // carries; the others keep their order.
  void Remove(unsigned msg);
  // Refuses all later posts and releases what is still queued.
  void Close();
  int InputFd() const { return InputFd_; }

 private:
  struct TEntry {
    TMessage Message;
    std::size_t Bytes;
  };
  void SignalLocked();
  void UnsignalLocked();
  void TakenLocked(const TEntry& entry);  // after an entry left the queue
  bool AtBoundLocked() const;

  TReleaseProc Release;
  const TQueueBound Bound;
  std::mutex Lock;
  std::deque<TEntry> Pending;
  std::size_t PendingBytes = 0;
  bool Closed = false;
  bool Signalled = false;   // the descriptor is readable
  std::size_t Unseen = 0;   // queued without a wake since the last signal
  const std::int64_t WatchUs;
  bool Watching = false;     // the owner will look by itself
  bool WatchWanted = false;  // later posts woke it twice within WatchUs
  bool Ended = false;        // RunEnded ended the watch; the owner not told yet
  // Later posts wait unseen during a watch: set under the lock, read
  // without it by the poster, whose own posts set it.
  std::atomic<bool> Held{false};
  std::int64_t LaterWokeUs = INT64_MIN / 2;  // the last wake for a later post
  // HoldBack: set under the lock, read without it by the one poster that
  // holds back, whose own posts are what set it.
  std::atomic<bool> Full{false};
  bool RoomWanted = false;  // a poster sleeps until Room is set
  std::unique_ptr<TEvent> Room;
  int InputFd_;
};

}  // namespace pelcomm::os
