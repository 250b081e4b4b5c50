/*
 * Blocked signals wait in the signalfd until the notifier wakes the loop, which reads one record
 * at a time. The first number is kept, later ones only counted. The notifier must go before the
 * descriptor it watches is closed.
 */
#include "commands/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

TStopSignals::~TStopSignals() {
  Notifier.reset();
  if (Fd >= 0) ::close(Fd);
}

bool TStopSignals::Watch(std::function<void()> OnSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // A signalfd delivers only what is blocked, hence the mask first.
  Fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (Fd < 0) return false;
  Notifier = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Read);
  QObject::connect(Notifier.get(), &QSocketNotifier::activated, [this, OnSignal = std::move(OnSignal)] {
    signalfd_siginfo info;
    if (::read(Fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    if (!FirstSignal) FirstSignal = static_cast<int>(info.ssi_signo);
    ++Received;
    OnSignal();
  });
  return true;
}
