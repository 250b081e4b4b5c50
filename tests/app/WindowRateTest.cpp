// The rate box: digits only; a rate the line cannot be set to is refused
// before the open, with the reason in the status line, and never kept; a
// kept rate the window cannot use gives way to 9600 with a note.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "FormFixture.h"
#include "PtyPair.h"
#include "window/Unit1.h"
#include "WindowFixture.h"

namespace {

using apptest::TBoxCatcher;
using testsupport::TPtyPair;
using WindowRate = apptest::TWindowTest;

// Drives the rate box of a real window and compares what the component, the status line and the
// settings file then say. Typed rates are opened on a pseudo-terminal or turned away; kept rates
// are written to the settings first and read by the window built after. Each test gets its own
// scratch settings from the fixture, but the cases inside a test share them, so their order
// counts.
const char* const Range = "in bits per second (1 to 100000000)";
const QString NoDevice = QString(testsupport::TNoRealPorts::Missing);

TEST_F(WindowRate, TheBoxTakesDigitsOnly) {
  auto w = Make();
  QLineEdit* edit = w->RateBox->lineEdit();
  edit->clear();
  // Real key events go through the box's input check, which setEditText in the next test does not
  // rely on; the letters, signs, dot and space drop out and leave 123456.
  QTest::keyClicks(edit, "1a2-3.4 5+e6");
  EXPECT_EQ(w->RateBox->currentText(), "123456");
}

struct TTyped {
  const char* Text;
  // 0 can mark a refusal because the lowest rate accepted is 1.
  unsigned Opens;      // the rate the line is set to; 0: refused
  const char* Reason;  // when refused, after "not opened: "
};

TEST_F(WindowRate, ARateIsOpenedAtOrRefusedBeforeTheOpen) {
  // These strings must outlive the table below, which holds only their c_str() pointers.
  const std::string tooLarge = std::string("\"100000001\" is not a rate ") + Range;
  const std::string zero = std::string("\"0\" is not a rate ") + Range;
  const std::string empty = std::string("no rate: type one ") + Range;
  // Twenty digits, more than an unsigned 64-bit integer holds, so the refusal must survive a
  // failed conversion and still quote the text whole.
  const std::string huge = std::string("\"99999999999999999999\" is not a rate ") + Range;
  // The opening cases come first and end with 100000000; the refused ones after them check that
  // this value is still kept.
  const TTyped cases[] = {
      {"9600", 9600, nullptr},      {"115200", 115200, nullptr}, {"1", 1, nullptr},
      {"256000", 256000, nullptr},  {"100000000", 100000000, nullptr},
      {"", 0, empty.c_str()},       {"0", 0, zero.c_str()},     {"100000001", 0, tooLarge.c_str()},
      {"99999999999999999999", 0, huge.c_str()},
  };
  TPtyPair pty;
  Kept({{"device", QString::fromStdString(pty.SlavePath())}, {"rate", "57600"}});
  auto w = Make();
  for (const TTyped& c : cases) {
    SCOPED_TRACE(c.Text);
    // A new catcher for each case, so a box seen in one is not counted in the next.
    TBoxCatcher boxes(w->Form);
    w->RateBox->setEditText(c.Text);
    w->Form->Button1->click();
    if (c.Opens) {
      ASSERT_TRUE(w->Form->PelComm321->IsOpen()) << StatusOf(*w).toStdString();
      EXPECT_EQ(w->Form->PelComm321->ActualBaudRate(), c.Opens);
      EXPECT_TRUE(StatusOf(*w).endsWith(QString(" — %1 8N1 — open").arg(c.Opens))) << StatusOf(*w).toStdString();
      EXPECT_EQ(KeptValue("rate"), c.Text);
      // Closed again, since the next case needs a fresh open to set its rate.
      w->Form->Button3->click();
    } else {
      EXPECT_FALSE(w->Form->PelComm321->IsOpen());
      EXPECT_TRUE(boxes.Seen().empty()) << "refused before the open: no error box";
      EXPECT_TRUE(StatusOf(*w).endsWith(" — ? 8N1 — not opened: " + QString(c.Reason))) << StatusOf(*w).toStdString();
      EXPECT_EQ(KeptValue("rate"), "100000000") << "the last rate opened is the one kept";
    }
  }
}

TEST_F(WindowRate, AKeptRateTheWindowCannotUseGivesWayToTheSeeds) {
  struct TKept {
    const char* Value;
    const char* Note;
  };
  const TKept cases[] = {
      {"abc", "the kept rate \"abc\" cannot be used; 9600 instead"},
      {"-5", "the kept rate \"-5\" cannot be used; 9600 instead"},
      {"0", "the kept rate \"0\" cannot be used; 9600 instead"},
      {"100000001", "the kept rate \"100000001\" cannot be used; 9600 instead"},
      {"", "the kept rate is empty; 9600 instead"},
      {" 9600", "the kept rate \" 9600\" cannot be used; 9600 instead"},
      {"123456789012345678901234567890", "the kept rate \"123456789012345678901234…\" cannot be used; 9600 instead"},
  };
  for (const TKept& c : cases) {
    SCOPED_TRACE(c.Value);
    // Written before Make, as the window takes its choices from the file when it is built.
    Kept({{"rate", c.Value}});
    auto w = Make();
    EXPECT_EQ(w->RateBox->currentText(), "9600");
    EXPECT_EQ(StatusOf(*w), "COM1 → " + NoDevice + " — 9600 8N1 — closed — " + c.Note);
    EXPECT_EQ(w->Form->PelComm321->BaudRate, pelcomm::TvBaudRate::___9600);
    EXPECT_EQ(w->Form->PelComm321->BitsPerSecond, 0u);
  }
  // A rate it can use comes back as it was, with nothing to note.
  Kept({{"rate", "230400"}});
  auto w = Make();
  EXPECT_EQ(w->RateBox->currentText(), "230400");
  // Ending in "closed" shows that no note follows.
  EXPECT_TRUE(StatusOf(*w).endsWith(" — 230400 8N1 — closed")) << StatusOf(*w).toStdString();
}

}  // namespace
