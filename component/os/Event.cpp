#include "Event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pelcomm::os {

std::unique_ptr<TEvent> TEvent::Create(bool signalled) {
  int fd = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TEvent>(new TEvent(fd));
}

TEvent::~TEvent() { ::close(Fd_); }

// The counter stays non-zero until Reset, so the descriptor stays readable:
// that is what makes the event manual-reset.
void TEvent::Set() {
  std::uint64_t one = 1;
  while (::write(Fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TEvent::Reset() {
  std::uint64_t value;
  while (::read(Fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool TEvent::IsSet() const {
  pollfd p{Fd_, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

}  // namespace pelcomm::os
