#include "ReaderRelay.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "Guest.h"

namespace guest {

TRejoiningRelay::TRejoiningRelay(int reader, std::string gadgetTty)
    : Reader(reader), Path(std::move(gadgetTty)), Gadget(OpenRaw(Path)), FirstOpen(Gadget >= 0),
      Stop(::eventfd(0, EFD_CLOEXEC)), Thread([this] { Run(); }) {}

TRejoiningRelay::~TRejoiningRelay() {
  std::uint64_t one = 1;
  if (::write(Stop, &one, sizeof one) < 0) ADD_FAILURE() << "stopping the relay";
  Thread.join();
  if (Gadget >= 0) ::close(Gadget);
  ::close(Reader);
  ::close(Stop);
}

void TRejoiningRelay::Run() {
  while (Gadget >= 0) {
    pollfd fds[3] = {{Reader, POLLIN, 0}, {Gadget, POLLIN, 0}, {Stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || fds[2].revents) return;
    char buf[4096];
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(Reader, buf, sizeof buf);
      // a tty hung up under it takes nothing, and the round goes unanswered
      if (n > 0 && ::write(Gadget, buf, static_cast<std::size_t>(n)) < 0) {
      }
    }
    if (!fds[1].revents) continue;
    const ssize_t n = (fds[1].revents & POLLIN) ? ::read(Gadget, buf, sizeof buf) : 0;
    if (n > 0) {
      if (::write(Reader, buf, static_cast<std::size_t>(n)) < 0) return;
      continue;
    }
    if (n < 0 && errno == EAGAIN) continue;
    // Hung up: a hung-up descriptor stays readable at its end for ever.
    // A tty that keeps hanging up is given up on, not spun on.
    ::close(Gadget);
    Gadget = Rejoined < MostRejoins ? OpenRaw(Path) : -1;
    if (Gadget < 0) Error = Rejoined < MostRejoins ? errno : ELOOP;
    else ++Rejoined;
  }
}

}  // namespace guest
