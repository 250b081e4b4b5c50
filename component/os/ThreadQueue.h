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

namespace pelcomm::os {

// How much may wait in a queue, and what a post past it meets: Refuse, the
// post fails (the poster keeps what the message carries); HoldBack, the
// post is taken and the poster is told to hold back until the owner has
// taken the queue below half the bound (see HoldBack).
struct TQueueBound {
  enum TPast { Refuse, HoldBack };
  std::size_t Messages = SIZE_MAX;
  std::size_t Bytes = SIZE_MAX;
  TPast Past = Refuse;
};

class TThreadQueue {
 public:
  // Release frees the payload of messages left undelivered.
  explicit TThreadQueue(TReleaseProc release, TQueueBound bound = {});
  ~TThreadQueue();  // releases what is still queued
  TThreadQueue(const TThreadQueue&) = delete;
  TThreadQueue& operator=(const TThreadQueue&) = delete;

  bool Valid() const { return InputFd_ >= 0 && (Bound.Past != TQueueBound::HoldBack || Room); }

  // How one post counts and when it is refused.
  struct TPost {
    std::size_t Bytes = 0;  // counted against the bound's bytes
    // False: queued without waking the owner, for a poster with more to
    // come. The owner is woken by the next Wake or waking post, or once
    // BatchLimit messages wait unseen. An owner still awake takes them anyway.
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
  // The same once the oldest of those has waited delayMs; else the ms
  // until then, or -1 when there is nothing to wake for.
  int WakeIfDue(int delayMs);
  // A GUI thread's wake-up costs as much as a few hundred KiB of copying:
  // a busy line's full blocks are handed over 128 KiB a wake, and the
  // wake-up delay bounds how long the first of them waits.
  static constexpr std::size_t BatchLimit = 64;

  // For a HoldBack bound: -1 while the queue is below its bound (or closed).
  // At the bound: wakes the owner for what waits and returns a descriptor
  // that becomes readable once the owner has taken the queue below half of
  // the bound, in messages and in bytes; the poster sleeps on it and asks
  // again. Costs no lock while there is room.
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
  // Unseen > 0, set under the lock; read without it by a poster asking
  // about its own posts, which its own writes make visible to it.
  std::atomic<bool> AnyUnseen{false};
  std::int64_t UnseenSinceUs = 0;  // when the first of them came
  // HoldBack: set under the lock, read without it by the one poster that
  // holds back, whose own posts are what set it.
  std::atomic<bool> Full{false};
  bool RoomWanted = false;  // a poster sleeps until Room is set
  std::unique_ptr<TEvent> Room;
  int InputFd_;
};

}  // namespace pelcomm::os
