// The whole program on the gadgets: every line error the real ftdi_sio
// reports, as the window's memo (offscreen) and `cardprobe monitor --json`
// list them, what cardprobe and the window's status line say of a rate the
// adapter cannot make, and
// `cardprobe check` on the real cdc_acm against a reader answering on the
// ACM function's tty.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <memory>

#include "../app/FormFixture.h"
#include "Await.h"
#include "CardReader.h"
#include "Gadget.h"
#include "GuestLine.h"
#include "GuestProgram.h"
#include "ReaderRelay.h"
#include "window/MainWindow.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;

namespace {

// One faulty byte to send and what must come of it: Byte goes out with the line status Flags, Text
// is the event expected, and an empty Data means that the byte itself is not delivered.
struct TErrorStep {
  const char* Flags;
  char Byte;
  const char* Text;
  const char* Data;  // what of the faulty byte comes as data
};

// The masks add up when one byte carries two errors: BI+FE gives 16 + 8 = 24 in a single event,
// not two.
const TErrorStep Steps[] = {
    {"PE", 'P', "Comm Event: CE_RXPARITY, EvtMask = 4", "P"},
    {"FE", 'F', "Comm Event: CE_FRAME, EvtMask = 8", "F"},
    {"OE", 'O', "Comm Event: CE_OVERRUN, EvtMask = 2", "O"},
    {"BI", '\0', "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 16", ""},
    {"BI+FE", '\0', "Comm Event: CE_FRAME and EV_ERR Unknown EvtMask, EvtMask = 24", ""},
};

// What the steps give, block by block: a marker before each error and one
// at the end.
std::vector<std::string> Expected() {
  // Comes to 14 entries: six markers, "aaa" to "fff", five events and three data bytes. The first
  // step gives "aaa", the parity text, "P"; the fourth gives "ddd" and its text alone.
  std::vector<std::string> want;
  char marker = 'a';
  for (const TErrorStep& s : Steps) {
    want.push_back(std::string(3, marker++));
    want.push_back(s.Text);
    if (*s.Data) want.push_back(s.Data);
  }
  want.push_back(std::string(3, marker));
  return want;
}

// Runs the steps, each once what it gives has been seen (seen(n): n
// deliveries so far).
template <class Seen>
void RunSteps(Seen seen) {
  // A failed ASSERT in here returns from this function only, so the calling test goes on to print
  // and compare what did arrive.
  TFt232r& device = TFt232r::Get();
  std::size_t count = 0;
  char marker = 'a';
  for (const TErrorStep& s : Steps) {
    // The letters must advance as in Expected(), or the comparison at the end of the tests fails.
    // Waiting for the marker before the faulty byte goes out keeps the two from arriving as one
    // block, which would put the count out.
    ASSERT_TRUE(device.Send(std::string(3, marker++)));
    ASSERT_TRUE(seen(++count)) << "the block before " << s.Text;
    // Built from a count and a char, so that the '\0' of a break still goes out as one byte; made
    // from a C string it would be empty.
    ASSERT_TRUE(device.SendWithStatus(s.Flags, std::string(1, s.Byte)));
    // The event is one delivery and the data byte, where there is one, another. The totals waited
    // for run 1, 3, 4, 6, 7, 9, 10, 11, 12, 13 and at last 14, the size of Expected().
    count += *s.Data ? 2 : 1;
    ASSERT_TRUE(seen(count)) << s.Text;
  }
  ASSERT_TRUE(device.Send(std::string(3, marker)));
  ASSERT_TRUE(seen(++count)) << "the last block";
}

// A fatal failure in SetUp keeps gtest from running the test body, so the cases may take the
// guest, the gadget and a quiet line for granted.
class GadgetProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
    ASSERT_FALSE(GadgetFtdi().Device.empty()) << "no gadgets: these cases run under with-gadgets";
    ASSERT_TRUE(QuietLine(GadgetFtdi().Device));
  }
  testsupport::TNoRealPorts NoPorts;
};

TEST_F(GadgetProgram, TheWindowListsEveryLineErrorInOrder) {
  // Declared before the form, so the variable is set when the form is built and stays until the
  // form is gone.
  testsupport::TScopedEnv com1("PELCOMM_COM1", GadgetFtdi().Device);
  QApplication::setQuitOnLastWindowClosed(false);
  auto form = std::make_unique<TForm1>();
  form->Button1->click();  // open
  ASSERT_TRUE(form->PelComm321->IsOpen());
  // What the memo shows from here on, one block a line.
  const qsizetype shown = apptest::MemoLines(*form).size();
  // Reads the memo afresh at each call and leaves out what it held right after opening. Empty
  // lines go too, as Expected() has no entry for a byte that gives no data.
  auto lines = [&] {
    QStringList l = apptest::MemoLines(*form).mid(shown);
    l.removeAll(QString());
    return l;
  };
  // At least n lines are enough to go on; a surplus line is caught by the exact comparison below.
  RunSteps([&](std::size_t n) { return Await([&] { return static_cast<std::size_t>(lines().size()) >= n; }, 10s); });
  std::vector<std::string> memo;
  for (const QString& l : lines()) memo.push_back(l.toStdString());
  std::printf("the memo on %s:", GadgetFtdi().Device.c_str());
  for (const std::string& l : memo) std::printf(" [%s]", l.c_str());
  std::printf("\n");
  EXPECT_EQ(memo, Expected());
  form->Button3->click();  // close
}

// The text of a JSON event line: its "dir" and "text".
std::string EventOf(const std::string& line) {
  // Takes the value up to the next quote, and an empty string where the key is missing. A line
  // with "dir":"<" and "text":"aaa" becomes "< aaa".
  auto field = [&](const char* name) {
    const std::string key = std::string("\"") + name + "\":\"";
    auto at = line.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
  };
  return field("dir") + " " + field("text");
}

TEST_F(GadgetProgram, MonitorJsonListsEveryLineErrorInOrder) {
  testsupport::TProgram probe(CARDPROBE_PATH, {"monitor", "--json", "--device", GadgetFtdi().Device, "--for", "60000"},
                              NoWindow);
  std::optional<std::string> said = probe.ReadErrorLine(20s);
  ASSERT_TRUE(said && said->rfind("cardprobe: monitoring", 0) == 0) << said.value_or("(nothing)");
  std::vector<std::string> events;
  RunSteps([&](std::size_t n) {
    while (events.size() < n) {
      std::optional<std::string> line = probe.ReadLine(10s);
      if (!line) return false;
      events.push_back(EventOf(*line));
    }
    return true;
  });
  probe.Signal(SIGINT);
  EXPECT_TRUE(testsupport::ExitedWith(probe.Wait(20s), 0));
  std::vector<std::string> want;
  for (const std::string& b : Expected()) want.push_back((b.rfind("Comm Event:", 0) == 0 ? "! " : "< ") + b);
  std::printf("cardprobe monitor --json on %s:", GadgetFtdi().Device.c_str());
  for (const std::string& e : events) std::printf(" [%s]", e.c_str());
  std::printf("\n");
  EXPECT_EQ(events, want);
}

TEST_F(GadgetProgram, CardprobeSaysWhatTheLineRunsAtWhereTheAdapterCannotMakeTheRate) {
  const std::string node = GadgetFtdi().Device;
  testsupport::TProgram probe(CARDPROBE_PATH, {"monitor", "--device", node, "--baud", "110", "--for", "300"}, NoWindow);
  const std::optional<std::string> first = probe.ReadErrorLine(20s), second = probe.ReadErrorLine(20s);
  EXPECT_TRUE(testsupport::ExitedWith(probe.Wait(20s), 0));
  std::printf("cardprobe monitor --baud 110 on %s: %s / %s\n", node.c_str(), first.value_or("").c_str(),
              second.value_or("").c_str());
  EXPECT_EQ(first.value_or(""), "cardprobe: " + node + ": 110 bit/s runs at about 275 bit/s: FTDI chips cannot go below 183 bit/s");
  EXPECT_EQ(second.value_or("").rfind("cardprobe: monitoring " + node + " at about 275 8N1;", 0), 0u) << *second;
}

// The window's status line, open at 110 on the FT232R, and at 9600.
TEST_F(GadgetProgram, TheStatusLineSaysWhatTheLineRunsAt) {
  QApplication::setQuitOnLastWindowClosed(false);
  QTemporaryDir dir;  // the settings of this case only
  ASSERT_TRUE(dir.isValid());
  TMainWindow window(dir.filePath("cardprobe.ini"));
  const QString node = QString::fromStdString(GadgetFtdi().Device);
  window.DeviceBox->setEditText(node);
  window.RateBox->setEditText("110");
  window.Form->Button1->click();
  ASSERT_TRUE(window.Form->PelComm321->IsOpen());
  const QString at110 = window.Status->FullText();
  window.Form->Button3->click();
  window.RateBox->setEditText("9600");
  window.Form->Button1->click();
  const QString at9600 = window.Status->FullText();
  window.Form->Button3->click();
  std::printf("the status line on %s: %s / %s\n", GadgetFtdi().Device.c_str(), at110.toStdString().c_str(),
              at9600.toStdString().c_str());
  EXPECT_TRUE(at110.startsWith(node)) << at110.toStdString();
  EXPECT_TRUE(at110.endsWith(" — about 275 8N1 — open, but 110 bit/s runs at about 275 bit/s: FTDI chips cannot go "
                             "below 183 bit/s"))
      << at110.toStdString();
  EXPECT_TRUE(at9600.endsWith(" — 9600 8N1 — open")) << at9600.toStdString();
}

// The virtual reader joined to the ACM function's tty, as a reader with a
// USB CDC interface on the far end of /dev/ttyACM0.
TEST_F(GadgetProgram, CheckOnTheAcmLineReportsStatusThree) {
  cardsim::TCardReader reader;
  reader.Start();
  const int readerEnd = OpenRaw(reader.DevicePath());
  ASSERT_GE(readerEnd, 0);
  {
    TRejoiningRelay relay(readerEnd, AcmGadgetSide());
    ASSERT_TRUE(relay.Joined()) << AcmGadgetSide() << " does not open";
    testsupport::TProgram probe(CARDPROBE_PATH, {"check", "--device", GadgetAcm().Device, "--expect", "3"}, NoWindow);
    const std::optional<int> status = probe.Wait(30s);
    const std::string out = probe.RestOfOut();
    std::printf("cardprobe check on %s:\n%s", GadgetAcm().Device.c_str(), out.c_str());
    EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << testsupport::StatusText(status) << "\n" << out << probe.Errors();
    EXPECT_NE(out.find("> 02 2D 03"), std::string::npos) << out;
    EXPECT_NE(out.find("< 21  !"), std::string::npos) << out;
    EXPECT_NE(out.find("status 3 after"), std::string::npos) << out;
  }
  reader.Stop();
}

}  // namespace
