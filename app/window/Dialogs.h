#pragma once
// The platform's simple message box and its default exception display.
#include <QString>
#include <exception>

// Modal, no icon, one OK button, titled with the application's title;
// returns once the box is dismissed.
void ShowMessage(const QString& Msg);

// The error box for an exception a handler let through: its message, an
// OK button, the application's title. Returns once dismissed.
void ShowException(const std::exception& E);

// Runs a handler so that what it throws is shown instead of unwinding
// through Qt's signal dispatch.
template <class THandler>
void Guarded(THandler&& Handler) {
  try {
    Handler();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}
