#include "MessageLoop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace pelcomm::os {

void ProcessMessages(int waitMs) {
  if (waitMs <= 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  // The timer only ends the sleep at the deadline; any message ends it sooner.
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  deadline.start(waitMs);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace pelcomm::os
