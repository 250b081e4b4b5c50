// "open" and "close": the component's errors shown in an error box, the
// program carrying on, and a clean end with the port left open.
#include <gtest/gtest.h>


#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "Await.h"
#include "FormFixture.h"
#include "PtyPair.h"

namespace {

using apptest::MemoLines;
using apptest::TBoxCatcher;
using apptest::TFormTest;
using testsupport::Await;
using testsupport::ThreadCount;
using testsupport::TPtyPair;

// A byte from the reader's side turns up in the memo: the receive worker runs.
bool ReceivesOnTheLine(TPtyPair& pty, const TForm1& form, const char* text) {
  pty.Write(text, std::strlen(text));
  return Await([&] { return MemoLines(form).endsWith(text); });
}

void ExpectErrorBox(const apptest::TBoxSeen& box, const char* text) {
  EXPECT_EQ(box.Text, text);
  EXPECT_EQ(box.Icon, QMessageBox::Critical);
  EXPECT_EQ(box.ButtonCount, 1);
  EXPECT_EQ(box.Title, QGuiApplication::applicationDisplayName());
}

TEST_F(TFormTest, OpenWithoutTheDeviceShowsTheErrorAndCarriesOn) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  testsupport::TScopedEnv missing("PELCOMM_COM1", dir.filePath("no-such-port").toStdString());
  TBoxCatcher boxes;
  Form->Button1->click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  ExpectErrorBox(boxes.Seen()[0], "Error opening com port");
  EXPECT_FALSE(Form->PelComm321->IsOpen());

  // The program goes on: "close" does nothing, and once COM1 is there
  // "open" succeeds.
  Form->Button3->click();
  TPtyPair pty;
  pty.BindCom(1);
  Form->Button1->click();
  EXPECT_TRUE(Form->PelComm321->IsOpen());
  EXPECT_EQ(boxes.Seen().size(), 1u);
}

TEST_F(TFormTest, OpenTwiceShowsAlreadyOpenAndKeepsThePortWorking) {
  TPtyPair pty;
  pty.BindCom(1);
  TBoxCatcher boxes;
  Form->Button1->click();
  ASSERT_TRUE(Form->PelComm321->IsOpen());
  EXPECT_TRUE(boxes.Seen().empty());

  Form->Button1->click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  ExpectErrorBox(boxes.Seen()[0], "Already have a comm file open");
  EXPECT_TRUE(Form->PelComm321->IsOpen());
  EXPECT_TRUE(ReceivesOnTheLine(pty, *Form, "after the second open"));
}

TEST_F(TFormTest, CloseOnAClosedPortDoesNothing) {
  TBoxCatcher boxes;
  Form->Button3->click();
  Form->Button3->click();
  EXPECT_FALSE(Form->PelComm321->IsOpen());
  EXPECT_TRUE(boxes.Seen().empty());
}

TEST_F(TFormTest, CloseThenOpenReopensThePort) {
  TPtyPair pty;
  pty.BindCom(1);
  TBoxCatcher boxes;
  Form->Button1->click();
  ASSERT_TRUE(Form->PelComm321->IsOpen());
  Form->Button3->click();
  EXPECT_FALSE(Form->PelComm321->IsOpen());
  Form->Button1->click();
  EXPECT_TRUE(Form->PelComm321->IsOpen());
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_TRUE(ReceivesOnTheLine(pty, *Form, "after reopening"));
}

// Destroying the form with the port open stops both workers and closes the
// device instead of hanging or leaving threads behind.
TEST(Quit, DestroyingTheFormWithThePortOpenEndsCleanly) {
  TPtyPair pty;
  pty.BindCom(1);
  {
    // What is set up once per process (by Qt, or a sanitizer's own thread
    // started with the first worker) belongs in the baseline.
    TForm1 warmUp;
    warmUp.Button1->click();
    ASSERT_TRUE(warmUp.PelComm321->IsOpen());
    warmUp.Button3->click();
  }
  const std::size_t fds = testsupport::OpenDescriptorCount();
  const std::size_t threads = ThreadCount();

  auto form = std::make_unique<TForm1>();
  form->Button1->click();
  ASSERT_TRUE(form->PelComm321->IsOpen());
  EXPECT_TRUE(Await([&] { return ThreadCount() >= threads + 2; }));

  QDeadlineTimer sanity(std::chrono::seconds(5));
  form.reset();
  EXPECT_FALSE(sanity.hasExpired()) << "destroying the form took more than 5 s";
  EXPECT_TRUE(Await([&] { return ThreadCount() == threads; })) << ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(testsupport::OpenDescriptorCount(), fds);
}

}  // namespace
