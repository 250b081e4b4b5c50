#include "Event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "Descriptor.h"

namespace pelcomm::os {

TResult<std::unique_ptr<TEvent>> TEvent::Create(bool signalled) {
  int fd = OwnEventFd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return LastError("eventfd");
  std::unique_ptr<TEvent> event(new (std::nothrow) TEvent(fd, signalled));
  if (!event) {
    ::close(fd);
    return TError{ENOMEM, "eventfd"};
  }
  return event;
}

TEvent::~TEvent() { ::close(Fd_); }

// The counter stays non-zero until Reset, so the descriptor stays readable:
// that is what makes the event manual-reset.
void TEvent::Set() {
  // The flag first: whoever is woken by the descriptor must find it set.
  Flag.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  Retry([&] { return ::write(Fd_, &one, sizeof one); });
}

void TEvent::Reset() {
  Flag.store(false, std::memory_order_release);
  std::uint64_t value;
  Retry([&] { return ::read(Fd_, &value, sizeof value); });
}

}  // namespace pelcomm::os
