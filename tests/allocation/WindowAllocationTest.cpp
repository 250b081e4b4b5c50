// The window's form (offscreen, in this process) with each worker's Nth
// allocation refused, for every N an open, a check and a close reach
// (counted first, refusing none), the component's own debugger output at
// its default: the process never aborts, a check either shows the
// reader's reply or the line is hung up, and once memory is back the same
// form opens and checks as ever.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>

#include "Await.h"
#include "CardReader.h"
#include "FailingAllocator.h"
#include "FormFixture.h"
#include "PtyPair.h"

namespace {

using namespace std::chrono_literals;

class TWindowAllocationTest : public apptest::TReaderFormTest {
 protected:
  void SetUp() override {
    TReaderFormTest::SetUp();
    Form->PelComm321->ReceDelay = 0;  // the reply is awaited below
    Form->PelComm321->OnRequestHangup = [this](pelcomm::TObject*) { ++Hangups; };
  }
  void TearDown() override {
    faults::Disarm();
    TReaderFormTest::TearDown();
  }

  // Open, check card, close. True when the reply came.
  bool Round() {
    const int hangupsBefore = Hangups;
    Form->Button1->click();
    if (!Form->PelComm321->IsOpen()) return false;
    Form->Button2->click();
    const bool replied = testsupport::Await(
        [&] { return !Form->Memo1->toPlainText().isEmpty() || Hangups != hangupsBefore; }, 10s);
    EXPECT_TRUE(replied) << "neither a reply nor a hang-up";
    const bool reply = !Form->Memo1->toPlainText().isEmpty();
    Form->Button3->click();
    EXPECT_FALSE(Form->PelComm321->IsOpen());
    return reply;
  }

  int Hangups = 0;
};

TEST_F(TWindowAllocationTest, EveryRefusedWorkerAllocationIsAHangupOrNothingNeverAnAbort) {
  faults::CountInWorkers();
  ASSERT_TRUE(Round()) << "no reply with memory to spare";
  const unsigned long most = faults::MostInAWorker();
  faults::Disarm();
  RecordProperty("window_most_in_a_worker", std::to_string(most));
  for (unsigned long n = 1; n <= most + 1; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(most));
    Hangups = 0;
    faults::FailNthInWorkers(n);
    const bool reply = Round();
    faults::Disarm();
    // A reply shown is the reader's whole reply; without one, the line was hung up.
    if (reply) {
      EXPECT_EQ(Boxes->Texts().empty() ? QString() : Boxes->Texts().back(), QString("3"));
    } else {
      EXPECT_EQ(Hangups, 1);
    }
    Boxes->Clear();
    ASSERT_TRUE(Round()) << "no reply once memory was back";
  }
}

}  // namespace
