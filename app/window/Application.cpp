/*
 * Each event's delivery is wrapped, so a std::exception from a handler ends that event alone,
 * which is then reported as not handled; other thrown types pass through.
 */
#include "window/Application.h"

#include <exception>

#include "run/TraceSetting.h"
#include "window/Dialogs.h"
#include "window/Unit1.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const std::exception& e) {
    ShowException(e);
    return false;
  }
}

std::unique_ptr<TForm1> CreateMainForm() {
  auto form = std::make_unique<TForm1>();
  TraceFromEnvironment();
  return form;
}
