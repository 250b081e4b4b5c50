/*
 * Both boxes run through RunBox, whose exec() spins an event loop of its own: timers and other
 * events still arrive while a box is open.
 */
#include "window/Dialogs.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace {

void RunBox(QMessageBox::Icon Icon, const QString& Text) {
  QMessageBox box(Icon, QGuiApplication::applicationDisplayName(), Text, QMessageBox::Ok);
  box.exec();
}

}  // namespace

void ShowMessage(const QString& Msg) { RunBox(QMessageBox::NoIcon, Msg); }

void ShowException(const std::exception& E) { RunBox(QMessageBox::Critical, QString::fromUtf8(E.what())); }
