// The window's focus: "open" has it first, so the space bar opens the
// port; Tab goes through the form's six children in their order, then the
// chooser, and back to "open".
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "Await.h"
#include "PtyPair.h"
#include "window/Unit1.h"
#include "WindowFixture.h"

namespace {

using testsupport::Await;
using WindowFocus = apptest::TWindowTest;

QString NameOf(const QWidget* w) { return w ? w->objectName() : QString("nothing"); }

// The widget Tab goes to from `from`, as the focus chain has it.
QWidget* NextByTab(QWidget* from) {
  QWidget* next = from->nextInFocusChain();
  while (next != from && (!(next->focusPolicy() & Qt::TabFocus) || !next->isVisibleTo(from->window())))
    next = next->nextInFocusChain();
  return next;
}

// The window shown and active, as a person sees it; false where the
// platform cannot activate it.
bool ShowActive(TMainWindow& w) {
  w.show();
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  return QTest::qWaitForWindowActive(&w, 2000);
}

TEST_F(WindowFocus, OpenHasTheFirstFocusAndTabFollowsTheFormThenTheChooser) {
  auto w = Make();
  TForm1& f = *w->Form;
  // The soak row last; its "save picture…" waits for a soak.
  const std::vector<QWidget*> order = {f.Button1,    f.Button2,    f.Button3,   f.Memo1,
                                       f.Edit1,      f.Button4,    w->DeviceBox, w->RateBox,
                                       w->ParityBox, w->DataBitsBox, w->StopBitsBox, w->Soak->CommandBox,
                                       w->Soak->EndBox, w->Soak->AmountEdit, w->Soak->IntervalEdit,
                                       w->Soak->StartButton};
  const bool active = ShowActive(*w);
  if (active)
    EXPECT_TRUE(Await([&] { return QApplication::focusWidget() == f.Button1; }))
        << "first focus on " << NameOf(QApplication::focusWidget()).toStdString();
  else
    EXPECT_EQ(w->focusWidget(), f.Button1) << NameOf(w->focusWidget()).toStdString();

  for (std::size_t i = 0; i < order.size(); ++i) {
    QWidget* from = order[i];
    QWidget* expected = order[(i + 1) % order.size()];
    SCOPED_TRACE(NameOf(from).toStdString());
    if (active) {
      from->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(Await([&] { return QApplication::focusWidget() == from; }));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_TRUE(Await([&] { return QApplication::focusWidget() == expected; }))
          << "went to " << NameOf(QApplication::focusWidget()).toStdString();
    } else {
      EXPECT_EQ(NextByTab(from), expected) << NameOf(NextByTab(from)).toStdString();
    }
  }
  w->hide();
}

TEST_F(WindowFocus, TheSpaceBarAtStartOpensThePort) {
  testsupport::TPtyPair pty;
  auto w = Make({}, QString::fromStdString(pty.SlavePath()));
  if (!ShowActive(*w)) GTEST_SKIP() << "the platform does not activate windows";
  ASSERT_TRUE(Await([&] { return QApplication::focusWidget() == w->Form->Button1; }));
  const QString deviceBefore = w->DeviceBox->currentText();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_TRUE(Await([&] { return w->Form->PelComm321->IsOpen(); }));
  EXPECT_EQ(w->DeviceBox->currentText(), deviceBefore);  // nothing typed into the chooser
  w->Form->Button3->click();
  w->hide();
}

}  // namespace
