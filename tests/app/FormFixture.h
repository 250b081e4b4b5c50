#pragma once
// What the form tests share: a form per test, a catcher that closes the
// modal boxes the handlers open, noting what each one showed, and a virtual
// reader on COM1.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "CardReader.h"
#include "PtyPair.h"
#include "window/Unit1.h"

// Failure messages show texts, not UTF-16 code units.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace apptest {

struct TBoxSeen {
  QString Text;
  QString Title;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  qsizetype ButtonCount = 0;
  QString MemoText;  // Memo1 while the box was up, when a form was given
};

// Polls for a modal message box from the event loop (the box's own loop
// included), records it and presses OK.
class TBoxCatcher {
 public:
  explicit TBoxCatcher(const TForm1* form = nullptr) : Form(form) {
    QObject::connect(&Timer, &QTimer::timeout, [this] { Look(); });
    Timer.start(10);
  }

  const std::vector<TBoxSeen>& Seen() const { return Boxes; }
  std::vector<QString> Texts() const {
    std::vector<QString> t;
    for (const auto& b : Boxes) t.push_back(b.Text);
    return t;
  }
  void Clear() { Boxes.clear(); }

 private:
  static QMessageBox* OpenBox() {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return box;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
  }

  void Look() {
    QMessageBox* box = OpenBox();
    if (!box || !box->isVisible()) return;
    TBoxSeen seen{box->text(), box->windowTitle(), box->icon(), box->buttons().size(), {}};
    if (Form) seen.MemoText = Form->Memo1->toPlainText();
    Boxes.push_back(seen);
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
      ok->click();
    else
      box->reject();
  }

  const TForm1* Form;
  QTimer Timer;
  std::vector<TBoxSeen> Boxes;
};

inline QStringList MemoLines(const TForm1& form) {
  return form.Memo1->toPlainText().split(QLatin1Char('\n'));
}

// A fresh form per test; afterwards no window may be left showing.
class TFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QApplication::setQuitOnLastWindowClosed(false);
    Form = std::make_unique<TForm1>();
  }

  void TearDown() override {
    Form.reset();
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_FALSE(w->isVisible()) << "left open: " << w->metaObject()->className() << " "
                                   << w->windowTitle().toStdString();
  }

  std::unique_ptr<TForm1> Form;
};

// The form with a virtual reader on COM1, and its boxes caught.
class TReaderFormTest : public TFormTest {
 protected:
  void SetUp() override {
    Reader = std::make_unique<cardsim::TCardReader>();
    Reader->Start();
    Com1 = std::make_unique<testsupport::TScopedEnv>("PELCOMM_COM1", Reader->DevicePath());
    TFormTest::SetUp();
    Boxes = std::make_unique<TBoxCatcher>(Form.get());
  }

  void TearDown() override {
    Boxes.reset();
    TFormTest::TearDown();
    Com1.reset();
    Reader.reset();
  }

  std::unique_ptr<cardsim::TCardReader> Reader;
  std::unique_ptr<testsupport::TScopedEnv> Com1;
  std::unique_ptr<TBoxCatcher> Boxes;
};

}  // namespace apptest
