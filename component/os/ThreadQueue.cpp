#include "ThreadQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pelcomm::os {

namespace {
// The descriptor is readable exactly while the queue holds messages.
void Signal(int fd) {
  std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}
void Unsignal(int fd) {
  std::uint64_t value;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}
}  // namespace

TThreadQueue::TThreadQueue(TReleaseProc release)
    : Release(std::move(release)), InputFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TThreadQueue::~TThreadQueue() {
  Close();
  if (InputFd_ >= 0) ::close(InputFd_);
}

bool TThreadQueue::Post(const TMessage& message) {
  std::lock_guard<std::mutex> g(Lock);
  if (Closed || InputFd_ < 0) {
    errno = EPIPE;
    return false;
  }
  try {
    Pending.push_back(message);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  if (Pending.size() == 1) Signal(InputFd_);
  return true;
}

bool TThreadQueue::Peek(TMessage& message) {
  std::lock_guard<std::mutex> g(Lock);
  if (Pending.empty()) return false;
  message = Pending.front();
  Pending.pop_front();
  if (Pending.empty()) Unsignal(InputFd_);
  return true;
}

void TThreadQueue::Remove(unsigned msg) {
  std::deque<TMessage> removed;
  {
    std::lock_guard<std::mutex> g(Lock);
    bool had = !Pending.empty();
    for (auto it = Pending.begin(); it != Pending.end();) {
      if (it->Msg == msg) {
        removed.push_back(*it);
        it = Pending.erase(it);
      } else {
        ++it;
      }
    }
    if (had && Pending.empty()) Unsignal(InputFd_);
  }
  ReleaseAll(removed);
}

void TThreadQueue::Close() {
  std::deque<TMessage> left;
  {
    std::lock_guard<std::mutex> g(Lock);
    Closed = true;
    left.swap(Pending);
    if (!left.empty()) Unsignal(InputFd_);
  }
  ReleaseAll(left);
}

void TThreadQueue::ReleaseAll(std::deque<TMessage>& pending) {
  if (Release)
    for (const TMessage& m : pending) Release(m);
  pending.clear();
}

}  // namespace pelcomm::os
