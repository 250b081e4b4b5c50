#pragma once
// The application object: what a handler throws out of the event loop is
// shown in an error box, and the program carries on.
#include <QApplication>
#include <memory>

class TForm1;

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  bool notify(QObject* Receiver, QEvent* Event) override;
};

// Creates the main form with its stored layout and settings, then switches
// the component's trace on when PELCOMM_TRACE names a file: constructing
// the component clears the trace file name, so this must come after.
std::unique_ptr<TForm1> CreateMainForm();
