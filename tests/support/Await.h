#pragma once
// Waits for a condition while the Qt event loop turns, with a deadline.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>

namespace testsupport {

// Processes events (sleeping in the loop, never spinning) until pred() is
// true or the deadline passes; returns pred().
template <class Pred>
bool Await(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  QDeadlineTimer end(deadline);
  while (!pred()) {
    if (end.hasExpired()) return pred();
    QTimer wake;  // caps one sleep so the deadline is seen even if nothing arrives
    wake.setSingleShot(true);
    wake.start(std::min<qint64>(end.remainingTime(), 20));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Turns the event loop for the given time (for "nothing must happen" checks).
inline void Pump(std::chrono::milliseconds time) {
  QDeadlineTimer end(time);
  while (!end.hasExpired()) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(std::max<qint64>(end.remainingTime(), 0));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

}  // namespace testsupport
