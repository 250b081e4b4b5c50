// A transcript of a session at the window: every command sent, every reply
// and line-error text, in the order and form a command's output has them.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "CardReader.h"
#include "FormFixture.h"
#include "PtyPair.h"
#include "run/Transcript.h"
#include "TempDir.h"

namespace {

// Lines come back without their newline, and the newline that ends the file adds no empty entry. A
// file that cannot be opened gives an empty vector, so the callers' size checks fail.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TTranscriptTest : public apptest::TReaderFormTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Temp.Path.empty());
    TReaderFormTest::SetUp();
    std::string why;
    Transcript = TTranscript::Open(Path, why);
    ASSERT_TRUE(Transcript) << why;
    // The sink looks up the Transcript member at each event instead of holding the object, so a
    // test may replace the transcript and keep this one sink. No event may arrive while the member
    // is null.
    Form->Dialogue->AddSink([this](const TEvent& e) { Transcript->Write(e); });
  }

  void TearDown() override {
    // The base goes first, so an event raised while it tears down still finds a transcript to
    // write to.
    TReaderFormTest::TearDown();
    Transcript.reset();
  }

  // A session: a click on the closed port, then open, check card, a line
  // error, read card with a data reply, close.
  void RunSession() {
    // Nothing is sent on a closed port, so this click has no entry in Session.
    Form->Button2->click();
    Form->Button1->click();
    ASSERT_TRUE(Form->PelComm321->IsOpen());
    Form->Button2->click();
    const char frame[] = "Comm Event: CE_FRAME, EvtMask = 8";
    Form->PelComm321->OnReceiveData(frame, sizeof frame - 1);
    cardsim::TReply data;
    // The zero in the middle shows that the transcript keeps the whole reply, although the memo's
    // line ends at the first zero.
    data.Raw = {0x41, 0x00, 0x42};
    Reader->SetReply(data);
    Form->Button4->click();
    Form->Button3->click();
  }

  testsupport::TTempDir Temp;
  std::string Path = Temp / GetParam();
  std::unique_ptr<TTranscript> Transcript;
};

struct TExpected {
  char Dir;
  std::string Hex;   // empty for a line error
  std::string Text;  // as the human form shows it
};

const std::vector<TExpected> Session = {
    {'>', "02 2D 03", ".-."},
    {'<', "21", "!"},
    {'!', "", "Comm Event: CE_FRAME, EvtMask = 8"},
    {'>', "02 34 00 1C 03", ".4..."},
    {'<', "41 00 42", "A.B"},
};

TEST_P(TTranscriptTest, ListsEveryEventOfTheSessionInOrder) {
  RunSession();
  EXPECT_EQ(Boxes->Texts(), std::vector<QString>{"3"}) << "the window behaves as without a transcript";
  const std::vector<std::string> lines = FileLines(Path);
  ASSERT_EQ(lines.size(), Session.size());
  const bool json = IsJsonLinesName(Path);
  double last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const TExpected& want = Session[i];
    // Stays -1 if the line has no time, which then fails the comparison with last, 0 at the start.
    double ms = -1;
    if (json) {
      QJsonParseError error;
      const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i]), &error).object();
      ASSERT_EQ(error.error, QJsonParseError::NoError);
      ms = o.value("t_ms").toDouble(-1);
      EXPECT_EQ(o.value("dir").toString().toStdString(), std::string(1, want.Dir));
      if (!want.Hex.empty()) {
        EXPECT_EQ(o.value("hex").toString().toStdString(), want.Hex);
      }
      std::string text = o.value("text").toString().toStdString();
      // JSON text carries control characters as they are, while Session has the human form's dots:
      // 02 2D 03 becomes ".-." here.
      for (char& c : text)
        if (c < 0x20) c = '.';
      EXPECT_EQ(text, want.Text);
    } else {
      // Time with one decimal, direction, then the rest, as in "12.5 > 02 2D 03  .-."; two spaces
      // part hex from text.
      static const std::regex event(R"(^ *([0-9]+\.[0-9]) ([<>!]) (.*)$)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, event));
      ms = std::stod(m[1].str());
      EXPECT_EQ(m[2].str()[0], want.Dir);
      EXPECT_EQ(m[3].str(), want.Hex.empty() ? want.Text : want.Hex + "  " + want.Text);
    }
    // Equal times pass, since neighbouring events can fall within the same tenth.
    EXPECT_GE(ms, last) << "in time order";
    last = ms;
  }
}

// A transcript is appended to, so sessions can be kept in one file.
TEST_P(TTranscriptTest, AppendsToWhatTheFileHolds) {
  // Let go of the transcript from SetUp before the file is rewritten; the ofstream truncates it to
  // the one line.
  Transcript.reset();
  { std::ofstream(Path) << "kept\n"; }
  std::string why;
  Transcript = TTranscript::Open(Path, why);
  ASSERT_TRUE(Transcript) << why;
  RunSession();
  const std::vector<std::string> lines = FileLines(Path);
  ASSERT_EQ(lines.size(), Session.size() + 1);
  EXPECT_EQ(lines[0], "kept");
}

// Test names allow no dots, so the file name itself cannot serve as the suffix.
INSTANTIATE_TEST_SUITE_P(Forms, TTranscriptTest, ::testing::Values("session.log", "session.jsonl"),
                         [](const auto& info) { return std::string(IsJsonLinesName(info.param) ? "Json" : "Human"); });

}  // namespace
