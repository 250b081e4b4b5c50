#pragma once
// A thread's message queue: posts from any thread, taken in order by its
// owner, with a descriptor that is readable while input is waiting. The
// owner is woken once for a run of posts, not once per message.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "Error.h"
#include "Message.h"

namespace pelcomm::os {

class TThreadQueue {
 public:
  // Release frees the payload of messages left undelivered.
  explicit TThreadQueue(TReleaseProc release);
  ~TThreadQueue();  // releases what is still queued
  TThreadQueue(const TThreadQueue&) = delete;
  TThreadQueue& operator=(const TThreadQueue&) = delete;

  bool Valid() const { return InputFd_ >= 0; }
  // An error once the queue is closed or could not be made.
  TStatus Post(const TMessage& message);
  // Queues without waking the owner, for a poster with more to come: the
  // owner is woken by the next Wake or Post, or once BatchLimit messages
  // wait unseen. An owner still awake takes them anyway.
  TStatus PostLater(const TMessage& message);
  // Wakes the owner if messages wait that it has not been woken for.
  void Wake();
  // The same once the oldest of those has waited delayMs; else the ms
  // until then, or -1 when there is nothing to wake for.
  int WakeIfDue(int delayMs);
  static constexpr std::size_t BatchLimit = 16;
  // Takes the oldest message without waiting; false when there is none.
  bool Peek(TMessage& message);
  std::size_t Waiting();  // how many messages are queued
  // Takes out every queued message with this number, releasing what each
  // carries; the others keep their order.
  void Remove(unsigned msg);
  // Refuses all later posts and releases what is still queued.
  void Close();
  int InputFd() const { return InputFd_; }

 private:
  TStatus Queue(const TMessage& message, bool wake);
  void SignalLocked();
  void UnsignalLocked();

  TReleaseProc Release;
  std::mutex Lock;
  std::deque<TMessage> Pending;
  bool Closed = false;
  bool Signalled = false;   // the descriptor is readable
  std::size_t Unseen = 0;   // queued by PostLater since the last signal
  std::int64_t UnseenSinceUs = 0;  // when the first of them came
  int InputFd_;
};

}  // namespace pelcomm::os
