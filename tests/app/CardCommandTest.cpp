// "check card" and "read card" against the virtual reader: the bytes on the
// line, the status box and the memo. Every click waits ReceDelay (1 s), so
// the cases share one open port.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <vector>

#include "Await.h"
#include "CardReader.h"
#include "FormFixture.h"
#include "PtyPair.h"

namespace {

using namespace std::chrono_literals;
using apptest::MemoLines;
using Bytes = std::vector<std::uint8_t>;
using cardsim::EFrame;
using cardsim::TReply;

const Bytes CheckCard{0x02, 0x2D, 0x03};
const Bytes ReadCard{0x02, 0x34, 0x00, 0x1C, 0x03};

class TCardCommandTest : public apptest::TReaderFormTest {
 protected:
  void Open() {
    Form->Button1->click();
    ASSERT_TRUE(Form->PelComm321->IsOpen());
  }
};

struct TCase {
  const char* What;
  TReply Reply;
  std::vector<QString> Box;  // digits shown, in order
  QString Line;              // the one line the reply leaves in the memo
};

TReply Status(std::uint8_t b) {
  TReply r;
  r.Status = b;
  return r;
}
TReply Raw(Bytes bytes, std::chrono::milliseconds delay = TReply().Delay) {
  TReply r;
  r.Raw = std::move(bytes);
  r.Delay = delay;
  return r;
}
TReply StatusThen(std::uint8_t b, Bytes rest, std::chrono::milliseconds gap) {
  TReply r = Status(b);
  r.Rest = std::move(rest);
  r.Gap = gap;
  return r;
}

// The reply is handled inside the click's wait, so it is all there when the
// click returns; "end" delivered afterwards shows the reply made one line.
TEST_F(TCardCommandTest, CheckCardShowsTheStatusAndListsTheReply) {
  const TCase cases[] = {
      {"21", Status(0x21), {"3"}, "!"},
      {"20", Status(0x20), {"2"}, " "},
      {"1F", Status(0x1F), {"1"}, "\x1F"},
      {"1E", Status(0x1E), {"0"}, "\x1E"},
      {"20 20", Raw({0x20, 0x20}), {}, "  "},
      {"00", Raw({0x00}), {}, ""},
      {"21 with more inside 250 ms", StatusThen(0x21, {0x41}, 50ms), {}, "!A"},
  };
  Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Reader->SetReply(c.Reply);
    Reader->ResetCounters();
    Boxes->Clear();
    Form->Memo1->setPlainText("from before");

    Form->Button2->click();
    const char end[] = "end";
    Form->PelComm321->OnReceiveData(end, 3);

    EXPECT_EQ(Reader->Received(), CheckCard);
    EXPECT_EQ(Reader->Frames(), std::vector<EFrame>{EFrame::CheckCard});
    EXPECT_EQ(MemoLines(*Form), QStringList({c.Line, "end"}));
    EXPECT_EQ(Boxes->Texts(), c.Box);
    for (const apptest::TBoxSeen& box : Boxes->Seen()) {
      EXPECT_EQ(box.Icon, QMessageBox::NoIcon);
      EXPECT_EQ(box.MemoText, "") << "the box comes after the clearing and before the line";
    }
  }
}

TEST_F(TCardCommandTest, ReadCardSendsItsWholeCommand) {
  Reader->SetReply(Status(0x1E));
  Open();
  Form->Button4->click();
  EXPECT_EQ(Reader->Received(), ReadCard);
  EXPECT_EQ(Reader->Frames(), std::vector<EFrame>{EFrame::ReadCard});
  EXPECT_EQ(Boxes->Texts(), std::vector<QString>{"0"});
  EXPECT_EQ(MemoLines(*Form), QStringList({"\x1E"}));
}

// With the port closed the click clears the memo and returns without the
// wait: an event queued before the click is still waiting afterwards.
TEST_F(TCardCommandTest, CardButtonsOnAClosedPortOnlyClearTheMemo) {
  for (QPushButton* button : {Form->Button2, Form->Button4}) {
    SCOPED_TRACE(button->text().toStdString());
    Form->Memo1->setPlainText("from before");
    bool dispatched = false;
    QMetaObject::invokeMethod(Form.get(), [&] { dispatched = true; }, Qt::QueuedConnection);
    button->click();
    EXPECT_FALSE(dispatched) << "the click processed events";
    EXPECT_EQ(Form->Memo1->toPlainText(), "");
    ASSERT_TRUE(testsupport::Await([&] { return dispatched; }));
  }
  testsupport::Pump(300ms);
  EXPECT_TRUE(Reader->Received().empty());
  EXPECT_TRUE(Boxes->Seen().empty());
}

// A second click inside the first one's wait clears the memo again; the
// first reply, arriving after that, is listed below the clearing.
TEST_F(TCardCommandTest, SecondClickBeforeTheReplyClearsAgainAndTheLateReplyFollows) {
  Reader->SetReply(Raw({'1'}, 900ms));
  Open();
  QTimer::singleShot(300, Form.get(), [&] {
    EXPECT_EQ(Reader->Frames().size(), 1u);
    EXPECT_EQ(Form->Memo1->toPlainText(), "") << "the first reply is already in";
    Reader->SetReply(Raw({'2'}, 1400ms));
    Form->Memo1->appendPlainText("stale");
    Form->Button2->click();
  });
  Form->Button2->click();
  EXPECT_TRUE(testsupport::Await([&] { return MemoLines(*Form) == QStringList({"1", "2"}); }))
      << Form->Memo1->toPlainText().toStdString();
  Bytes twice = CheckCard;
  twice.insert(twice.end(), CheckCard.begin(), CheckCard.end());
  EXPECT_EQ(Reader->Received(), twice);
  EXPECT_TRUE(Boxes->Seen().empty());
}

}  // namespace
