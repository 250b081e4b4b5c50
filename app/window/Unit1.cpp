#include "window/Unit1.h"

#include <QFont>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstring>

#include "ui_Unit1.h"
#include "window/Dialogs.h"

namespace {

// An empty document is both "no lines" and "one empty line"; the first
// block of an added empty line carries this mark so the next line goes
// below it instead of into it. Clearing the memo drops the mark.
constexpr int AddedLine = 1;

// Like an edit control's line append, the caret follows the new line and it
// scrolls into view.
void AddLine(QPlainTextEdit* Memo, const QString& Line) {
  QTextDocument* doc = Memo->document();
  QTextCursor cursor = Memo->textCursor();
  cursor.movePosition(QTextCursor::End);
  if (!doc->isEmpty() || doc->firstBlock().userState() == AddedLine) cursor.insertBlock();
  cursor.insertText(Line);
  cursor.block().setUserState(AddedLine);
  Memo->setTextCursor(cursor);
  Memo->ensureCursorVisible();
}

}  // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent) {
  Ui::TForm1 ui;
  ui.setupUi(this);
  Button1 = ui.Button1;
  Button2 = ui.Button2;
  Button3 = ui.Button3;
  Memo1 = ui.Memo1;
  Edit1 = ui.Edit1;
  Button4 = ui.Button4;
  // uic applies only the size of a top-level geometry, and Designer files
  // keep font sizes in points; the form's font is 13 pixels high.
  move(199, 114);
  QFont f = font();
  f.setPixelSize(13);
  setFont(f);

  // The component's stored settings override its construction values.
  PelComm321 = new pelcomm::TPelComm32(this);
  PelComm321->CommPort = pelcomm::TvCommPort::Com1;
  PelComm321->BaudRate = pelcomm::TvBaudRate::___9600;
  PelComm321->Parity = pelcomm::TvParity::None;
  PelComm321->DataBits = pelcomm::TvDataBits::_8;
  PelComm321->StopBits = pelcomm::TvStopBits::_1;
  PelComm321->ReceDelay = 1000;
  Dialogue = std::make_unique<TDialogue>(*PelComm321);
  PelComm321->OnReceiveData = [this](const void* Buffer, std::uint16_t BufferLength) {
    Dialogue->Received(Buffer, BufferLength);
    PelComm321ReceiveData(Buffer, BufferLength);
  };

  connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(Button1); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(Button2); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { Guarded([this] { Button3Click(Button3); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { Guarded([this] { Button4Click(Button4); }); });
}

// The component outlives this part of the form (QObject deletes children
// later) and closes its port on the way out; nothing may reach the form
// from it by then.
TForm1::~TForm1() { PelComm321->OnReceiveData = nullptr; }

void TForm1::Button1Click(QObject*) {
  if (BeforeOpen && !BeforeOpen()) return;
  bool opened = false;
  try {
    opened = PelComm321->OpenPort();
  } catch (const pelcomm::ECommsError& e) {
    if (AfterOpen) AfterOpen(false, &e);
    throw;
  }
  if (AfterOpen) AfterOpen(opened, nullptr);
}

void TForm1::Button3Click(QObject*) {
  PelComm321->ClosePort();
  if (AfterClose) AfterClose();
}

// The whole stored command goes out: the reader answers complete frames only.
void TForm1::Button2Click(QObject*) {
  Memo1->clear();
  Dialogue->Send(CheckCardCommand, sizeof CheckCardCommand);
}

void TForm1::Button4Click(QObject*) {
  Memo1->clear();
  Dialogue->Send(ReadCardCommand, sizeof ReadCardCommand);
}

// Buffer always has a 0 after its BufferLength bytes, so neither scan below
// needs more than BufferLength bytes.
void TForm1::PelComm321ReceiveData(const void* Buffer, std::uint16_t BufferLength) {
  const auto* bytes = static_cast<const char*>(Buffer);
  if (const std::optional<int> digit = StatusOfReply(Buffer, BufferLength)) ShowMessage(QString::number(*digit));
  // A 0 inside the block ends what the memo shows of its line.
  const std::size_t shown = ::strnlen(bytes, BufferLength);
  AddLine(Memo1, QString::fromLatin1(bytes, static_cast<qsizetype>(shown)));
  Memo1->viewport()->update();
}
