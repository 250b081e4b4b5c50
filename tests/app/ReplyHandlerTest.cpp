// PelComm321ReceiveData on its own: which blocks show a status digit, and
// what line each one leaves in the memo.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QTextDocument>
#include <random>
#include <string>
#include <vector>

#include "FormFixture.h"

namespace {

using apptest::MemoLines;
using apptest::TBoxCatcher;
using apptest::TFormTest;

struct TCase {
  const char* What;
  std::string Block;  // the counted bytes; the component adds the 0 after them
  const char* Box;    // digit shown, or nullptr
  QString Line;       // what the memo shows of the block's line
};

const TCase Cases[] = {
    {"21", "\x21", "3", "!"},
    {"20", "\x20", "2", " "},
    {"1F", "\x1F", "1", "\x1F"},
    {"1E", "\x1E", "0", "\x1E"},
    {"22, next to 21", "\x22", nullptr, "\""},
    {"1D, next to 1E", "\x1D", nullptr, "\x1D"},
    {"20 20", "\x20\x20", nullptr, "  "},
    {"status then more", "\x21" "A", nullptr, "!A"},
    {"00", std::string(1, '\0'), nullptr, ""},
    {"no bytes", "", nullptr, ""},
    // Only the bytes before the first 0 count, for the status and the line.
    {"21 00 41", std::string("\x21\0\x41", 3), "3", "!"},
    {"41 00 21", std::string("\x41\0\x21", 3), nullptr, "A"},
    {"Latin-1", "caf\xE9", nullptr, QString::fromUtf8("caf\u00e9")},
    {"line error text", "Comm Event: CE_FRAME, EvtMask = 8", nullptr, "Comm Event: CE_FRAME, EvtMask = 8"},
    {"300 bytes", std::string(300, 'x'), nullptr, QString(300, QLatin1Char('x'))},
};

void Deliver(TForm1& form, const std::string& bytes) {
  std::vector<char> block(bytes.begin(), bytes.end());
  block.push_back('\0');
  form.PelComm321->OnReceiveData(block.data(), static_cast<std::uint16_t>(bytes.size()));
}

// Each block adds exactly one line, below what is there; a following block
// shows that (an empty line is a line too). The box comes before the line.
TEST_F(TFormTest, EachBlockShowsItsStatusAndAddsOneLine) {
  TBoxCatcher boxes(Form.get());
  for (const TCase& c : Cases) {
    SCOPED_TRACE(c.What);
    Form->Memo1->clear();
    boxes.Clear();
    Deliver(*Form, c.Block);
    Deliver(*Form, "next");
    EXPECT_EQ(MemoLines(*Form), QStringList({c.Line, "next"}));
    if (!c.Box) {
      EXPECT_TRUE(boxes.Seen().empty());
      continue;
    }
    ASSERT_EQ(boxes.Seen().size(), 1u);
    const apptest::TBoxSeen& box = boxes.Seen()[0];
    EXPECT_EQ(box.Text, c.Box);
    EXPECT_EQ(box.Icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.ButtonCount, 1);
    EXPECT_EQ(box.Title, QGuiApplication::applicationDisplayName());
    EXPECT_EQ(box.MemoText, "");
  }
}

TEST_F(TFormTest, BlocksAppendBelowTheStoredText) {
  Deliver(*Form, "one");
  Deliver(*Form, "");
  Deliver(*Form, "two");
  EXPECT_EQ(MemoLines(*Form), QStringList({"Memo1", "one", "", "two"}));
}

// Whatever the line brings: any bytes, zeros among them, any length the
// component delivers. A box comes exactly for the blocks that read as a
// lone status byte, and nothing else happens but lines in the memo.
TEST_F(TFormTest, RandomBlocksNeverUpsetTheHandler) {
  TBoxCatcher boxes(Form.get());
  std::mt19937 r(1234);
  std::size_t statusBlocks = 0;
  for (int i = 0; i < 400; ++i) {
    if (i % 50 == 0) Form->Memo1->clear();
    std::size_t length = r() % 4 == 0 ? 1 + r() % 3 : 1 + r() % 2048;
    std::string block(length, '\0');
    for (char& c : block) {
      unsigned dice = r() % 16;
      c = dice == 0 ? '\0' : dice == 1 ? static_cast<char>(0x1E + r() % 4) : static_cast<char>(r());
    }
    std::string shown = block.substr(0, block.find('\0'));
    if (shown.size() == 1 && shown[0] >= 0x1E && shown[0] <= 0x21) ++statusBlocks;
    int linesBefore = Form->Memo1->document()->blockCount();
    Deliver(*Form, block);
    ASSERT_GT(Form->Memo1->document()->blockCount(), i % 50 == 0 ? 0 : linesBefore) << "block " << i;
  }
  EXPECT_GT(statusBlocks, 0u);
  EXPECT_EQ(boxes.Seen().size(), statusBlocks);
  for (const apptest::TBoxSeen& box : boxes.Seen()) EXPECT_TRUE(QStringList({"0", "1", "2", "3"}).contains(box.Text));
}

}  // namespace
