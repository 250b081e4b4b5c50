// The stored layout and settings of Form1, and the start-up's trace switch.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "Await.h"
#include "FormFixture.h"
#include "PtyPair.h"
#include "Trace.h"
#include "window/Application.h"

namespace {

using apptest::TFormTest;
using pelcomm::TPelComm32;

// Tries each control class used on the form in turn, since QWidget has no common text accessor. A
// control of another class gives "<no text>", which matches no row of Children, so the comparison
// fails with a readable value instead of crashing.
QString TextOf(const QWidget* w) {
  if (auto* b = qobject_cast<const QPushButton*>(w)) return b->text();
  if (auto* m = qobject_cast<const QPlainTextEdit*>(w)) return m->toPlainText();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  return "<no text>";
}

struct TChild {
  const char* Name;
  const char* Class;
  // x, y, width, height in the form's own coordinates: Button1's {128, 104, 75, 25} covers x 128
  // to 202 and y 104 to 128.
  QRect Geometry;
  const char* Text;
};

// Creation order, which is also the tab order.
const TChild Children[] = {
    {"Button1", "QPushButton", {128, 104, 75, 25}, "open"},
    {"Button2", "QPushButton", {128, 152, 75, 25}, "check card"},
    {"Button3", "QPushButton", {240, 104, 75, 25}, "close"},
    {"Memo1", "QPlainTextEdit", {96, 224, 193, 177}, "Memo1"},
    {"Edit1", "QLineEdit", {376, 208, 121, 24}, "Edit1"},
    {"Button4", "QPushButton", {128, 184, 75, 25}, "read card"},
};

TEST_F(TFormTest, FormHasItsStoredCaptionPlaceAndFont) {
  EXPECT_EQ(Form->windowTitle(), "Form1");
  // For a window, pos() counts the frame and size() leaves it out, so the two are not corners of
  // one rectangle.
  EXPECT_EQ(Form->pos(), QPoint(199, 114));
  EXPECT_EQ(Form->size(), QSize(696, 480));
  // family() gives the name asked for, not the font found for it, so this holds on a machine
  // without that font. pixelSize() is -1 for a font sized in points, so 13 also shows that the
  // size was set in pixels.
  EXPECT_EQ(Form->font().family(), "MS Sans Serif");
  EXPECT_EQ(Form->font().pixelSize(), 13);
}

TEST_F(TFormTest, ChildrenComeInCreationOrderWithTheirLayoutAndText) {
  std::vector<QWidget*> widgets;
  // children() also holds objects that are no widgets, such as the comm component, which has the
  // form as its parent; these are skipped. The list keeps creation order only while no child is
  // raised or lowered.
  for (QObject* o : Form->children())
    if (o->isWidgetType()) widgets.push_back(static_cast<QWidget*>(o));
  // Must stop the test on a mismatch: the loops below index Children and widgets with the same i,
  // and a surplus widget would read past the table.
  ASSERT_EQ(widgets.size(), std::size(Children));
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const TChild& c = Children[i];
    SCOPED_TRACE(c.Name);
    QWidget* w = widgets[i];
    EXPECT_EQ(w->objectName(), c.Name);
    EXPECT_STREQ(w->metaObject()->className(), c.Class);
    EXPECT_EQ(w->geometry(), c.Geometry);
    EXPECT_EQ(TextOf(w), c.Text);
  }
  // The members name the same controls the layout made.
  const QWidget* members[] = {Form->Button1, Form->Button2, Form->Button3,
                              Form->Memo1,   Form->Edit1,   Form->Button4};
  for (std::size_t i = 0; i < std::size(members); ++i) EXPECT_EQ(members[i], widgets[i]) << Children[i].Name;
}

// Tab from each control reaches the next one in creation order and wraps
// from Button4 to Button1; the memo passes Tab on instead of typing it.
TEST_F(TFormTest, TabCyclesThroughAllSixInCreationOrder) {
  const std::vector<QWidget*> order = {Form->Button1, Form->Button2, Form->Button3,
                                       Form->Memo1,   Form->Edit1,   Form->Button4};
  Form->show();
  QApplication::setActiveWindow(Form.get());
  Form->activateWindow();
  // A platform may never activate the window, so the result is kept rather than asserted and picks
  // which of the two checks runs below.
  const bool active = QTest::qWaitForWindowActive(Form.get(), 2000);
  const QString memoBefore = Form->Memo1->toPlainText();
  for (std::size_t i = 0; i < order.size(); ++i) {
    QWidget* from = order[i];
    // The modulo closes the ring: for Button4, i = 5 and (5 + 1) % 6 = 0, which is Button1.
    QWidget* expected = order[(i + 1) % order.size()];
    SCOPED_TRACE(from->objectName().toStdString());
    if (active) {
      // Focus is set afresh for each control, so one wrong step does not spoil those after it.
      from->setFocus(Qt::TabFocusReason);
      ASSERT_TRUE(testsupport::Await([&] { return QApplication::focusWidget() == from; }));
      QTest::keyClick(from, Qt::Key_Tab);
      EXPECT_TRUE(testsupport::Await([&] { return QApplication::focusWidget() == expected; }))
          << "focus went to " << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                              : std::string("nothing"));
    } else {
      // Without window activation: the focus chain Tab would follow.
      QWidget* next = from->nextInFocusChain();
      while (next != from && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
      // The chain is a ring that also holds widgets Tab skips, hence the focus policy test above.
      // If no other widget takes Tab, the walk ends back at from, which differs from expected.
      EXPECT_EQ(next, expected);
    }
  }
  // Checked apart from the loop, because without an active window no Tab key was ever sent to the
  // memo.
  EXPECT_TRUE(Form->Memo1->tabChangesFocus());
  EXPECT_EQ(Form->Memo1->toPlainText(), memoBefore);
  Form->hide();
}

TEST_F(TFormTest, ComponentCarriesTheStoredSettings) {
  TPelComm32* port = Form->PelComm321;
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->parent(), Form.get());
  EXPECT_EQ(port->CommPort, pelcomm::TvCommPort::Com1);
  EXPECT_EQ(port->BaudRate, pelcomm::TvBaudRate::___9600);
  EXPECT_EQ(port->Parity, pelcomm::TvParity::None);
  EXPECT_EQ(port->DataBits, pelcomm::TvDataBits::_8);
  EXPECT_EQ(port->StopBits, pelcomm::TvStopBits::_1);
  EXPECT_EQ(port->ReceDelay, 1000);
  EXPECT_TRUE(static_cast<bool>(port->OnReceiveData));
  EXPECT_FALSE(static_cast<bool>(port->OnRequestHangup));
  EXPECT_FALSE(port->IsOpen());
}

// The component clears the trace name when it is built, so the start-up
// must set it afterwards for the trace to see anything.
TEST(StartUp, TraceNamedInTheEnvironmentSurvivesCreatingTheForm) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString trace = dir.filePath("cardprobe.trace");
  testsupport::TPtyPair pty;
  pty.BindCom(1);
  {
    // Set before the form is made, because the start-up reads it then. The form, declared later,
    // is destroyed first, and both are gone before the trace is read.
    testsupport::TScopedEnv env("PELCOMM_TRACE", trace.toStdString());
    std::unique_ptr<TForm1> form = CreateMainForm();
    EXPECT_EQ(pelcomm::TraceFileName.str(), trace.toStdString());
    form->Button1->click();
    ASSERT_TRUE(form->PelComm321->IsOpen());
    form->Button3->click();
  }
  // The name is global and outlives the form; left set, it would send later tests' traces into a
  // directory removed at the end of this one.
  pelcomm::TraceFileName.clear();
  QFile f(trace);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("Stopping the Comm\n"));
}

}  // namespace
