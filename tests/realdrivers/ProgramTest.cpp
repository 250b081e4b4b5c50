// The whole program on the 16550, the virtual reader on the line's far end
// (on the host): the window's form and its component on COM1, and cardprobe
// itself without a window.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <memory>

#include "../app/FormFixture.h"
#include "Await.h"
#include "GuestLine.h"
#include "Program.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;

namespace {

class ProgramOnUart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (InGuest()) Reader = THost::Get().StartCardsim(Uart().HostPort, "--status 21").has_value();
  }
  void SetUp() override {
    ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
    ASSERT_TRUE(Reader) << "the virtual reader did not start on the host";
  }
  static bool Reader;
  testsupport::TNoRealPorts NoPorts;
};
bool ProgramOnUart::Reader = false;

TEST_F(ProgramOnUart, TheWindowShowsTheStatusAndListsABreak) {
  testsupport::TScopedEnv com1("PELCOMM_COM1", Uart().Device);
  QApplication::setQuitOnLastWindowClosed(false);
  auto form = std::make_unique<TForm1>();
  apptest::TBoxCatcher boxes(form.get());

  form->Button1->click();  // open
  ASSERT_TRUE(form->PelComm321->IsOpen());
  form->Button2->click();  // check card
  ASSERT_TRUE(Await([&] { return !boxes.Texts().empty(); }, 10s)) << "no status box";
  EXPECT_EQ(boxes.Texts(), std::vector<QString>{"3"});
  ASSERT_TRUE(Await([&] { return apptest::MemoLines(*form).contains("!"); }, 5s))
      << form->Memo1->toPlainText().toStdString();

  ASSERT_TRUE(THost::Get().Monitor(std::string("chardev-send-break ") + Uart().QemuChardev));
  ASSERT_TRUE(Await([&] { return apptest::MemoLines(*form).contains(QString::fromStdString(BreakText)); }, 10s))
      << form->Memo1->toPlainText().toStdString();
  form->Button3->click();  // close
  EXPECT_FALSE(form->PelComm321->IsOpen());
}

TEST_F(ProgramOnUart, CheckWithoutAWindowReportsStatusThree) {
  testsupport::TProgram probe(CARDPROBE_PATH, {"check", "--device", Uart().Device, "--expect", "3"},
                              {{"QT_QPA_PLATFORM", "none-such"}, {"DISPLAY", std::nullopt}});
  const std::optional<int> status = probe.Wait(30s);
  const std::string out = probe.RestOfOut();
  EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << testsupport::StatusText(status) << "\n" << out << probe.Errors();
  EXPECT_NE(out.find("> 02 2D 03"), std::string::npos) << out;
  EXPECT_NE(out.find("< 21  !"), std::string::npos) << out;
  EXPECT_NE(out.find("status 3 after"), std::string::npos) << out;
}

// A break on the real line, as cardprobe monitor lists it.
TEST_F(ProgramOnUart, MonitorWithoutAWindowListsABreak) {
  testsupport::TProgram probe(CARDPROBE_PATH, {"monitor", "--device", Uart().Device, "--for", "3000"},
                              {{"QT_QPA_PLATFORM", "none-such"}, {"DISPLAY", std::nullopt}});
  std::optional<std::string> said = probe.ReadErrorLine(20s);
  ASSERT_TRUE(said && said->rfind("cardprobe: monitoring", 0) == 0) << said.value_or("(nothing)");
  ASSERT_TRUE(THost::Get().Monitor(std::string("chardev-send-break ") + Uart().QemuChardev));
  const std::optional<int> status = probe.Wait(30s);
  const std::string out = probe.RestOfOut();
  EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << testsupport::StatusText(status) << "\n" << out;
  EXPECT_NE(out.find("! "), std::string::npos) << out;
  EXPECT_NE(out.find(BreakText), std::string::npos) << out;
}

}  // namespace
