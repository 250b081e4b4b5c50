#pragma once
// A thread's message queue: posts from any thread, taken in order by its
// owner, with a descriptor that is readable while input is waiting.
#include <deque>
#include <mutex>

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
  // False (errno set) once the queue is closed or could not be made.
  bool Post(const TMessage& message);
  // Takes the oldest message without waiting; false when there is none.
  bool Peek(TMessage& message);
  // Takes out every queued message with this number, releasing what each
  // carries; the others keep their order.
  void Remove(unsigned msg);
  // Refuses all later posts and releases what is still queued.
  void Close();
  int InputFd() const { return InputFd_; }

 private:
  void ReleaseAll(std::deque<TMessage>& pending);

  TReleaseProc Release;
  std::mutex Lock;
  std::deque<TMessage> Pending;
  bool Closed = false;
  int InputFd_;
};

}  // namespace pelcomm::os
