#pragma once
// Form1: four buttons that drive the card reader through PelComm321, a
// memo for its replies, and an edit box.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "PelComm32.h"
#include "run/CardCommands.h"
#include "run/Dialogue.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* Parent = nullptr);
  ~TForm1() override;

  // The stored layout's controls, created in this order (also the tab order).
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;
  QPlainTextEdit* Memo1;
  QLineEdit* Edit1;
  QPushButton* Button4;
  pelcomm::TPelComm32* PelComm321;
  // The card buttons send through it and it sees every reply first, so a
  // transcript can be added as one of its sinks.
  std::unique_ptr<TDialogue> Dialogue;

  // The click handlers may throw (ECommsError from "open"); the buttons
  // reach them through Guarded.
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
  void Button3Click(QObject* Sender);
  void Button4Click(QObject* Sender);
  void PelComm321ReceiveData(const void* Buffer, std::uint16_t BufferLength);

  // What stands around the form: settings put on the component before
  // "open" (false: they cannot be used, and nothing is opened), and the
  // outcome after it (Error set when it raised one, which then goes on to
  // the error box; Opened false with no Error when OpenPort returned
  // false) and after "close".
  std::function<bool()> BeforeOpen;
  std::function<void(bool Opened, const pelcomm::ECommsError* Error)> AfterOpen;
  std::function<void()> AfterClose;
};
