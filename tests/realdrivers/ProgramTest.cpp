// The whole program on the 16550, the virtual reader on the line's far end
// (on the host): the window's form and its component on COM1, and cardprobe
// itself without a window.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>

#include "../app/FormFixture.h"
#include "Await.h"
#include "GuestLine.h"
#include "GuestProgram.h"

using namespace guest;
using namespace std::chrono_literals;
using testsupport::Await;

namespace {

// The serial number QEMU's FTDI model reports (made from the controller's
// address), read from the USB bus's own view of its devices rather than
// from the tty's.
std::string FtdiModelSerial() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
    std::ifstream vid(e.path() / "idVendor"), serial(e.path() / "serial");
    std::string v, s;
    if (std::getline(vid, v) && v == "0403" && std::getline(serial, s)) return s;
  }
  return "(no FTDI device on the USB bus)";
}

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
  testsupport::TProgram probe(CARDPROBE_PATH, {"check", "--device", Uart().Device, "--expect", "3"}, NoWindow);
  const std::optional<int> status = probe.Wait(30s);
  const std::string out = probe.RestOfOut();
  EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << testsupport::StatusText(status) << "\n" << out << probe.Errors();
  EXPECT_NE(out.find("> 02 2D 03"), std::string::npos) << out;
  EXPECT_NE(out.find("< 21  !"), std::string::npos) << out;
  EXPECT_NE(out.find("status 3 after"), std::string::npos) << out;
}

// A break on the real line, as cardprobe monitor lists it.
TEST_F(ProgramOnUart, MonitorWithoutAWindowListsABreak) {
  testsupport::TProgram probe(CARDPROBE_PATH, {"monitor", "--device", Uart().Device, "--for", "3000"}, NoWindow);
  std::optional<std::string> said = probe.ReadErrorLine(20s);
  ASSERT_TRUE(said && said->rfind("cardprobe: monitoring", 0) == 0) << said.value_or("(nothing)");
  ASSERT_TRUE(THost::Get().Monitor(std::string("chardev-send-break ") + Uart().QemuChardev));
  const std::optional<int> status = probe.Wait(30s);
  const std::string out = probe.RestOfOut();
  EXPECT_TRUE(testsupport::ExitedWith(status, 0)) << testsupport::StatusText(status) << "\n" << out;
  EXPECT_NE(out.find("! "), std::string::npos) << out;
  EXPECT_NE(out.find(BreakText), std::string::npos) << out;
}

// The guest's own serial devices as the port list shows them: the 16550
// and the FTDI model with its ids and serial number; the legacy slots of
// 8250.nr_uarts with no UART behind them are left out.
TEST(ProgramList, ListShowsTheUartAndTheFtdiAdapter) {
  ASSERT_TRUE(InGuest()) << "these cases run only inside the real-driver guest";
  testsupport::TProgram probe(CARDPROBE_PATH, {"list", "--json"}, NoWindow);
  const std::optional<int> status = probe.Wait(30s);
  const std::string out = probe.RestOfOut();
  ASSERT_TRUE(testsupport::ExitedWith(status, 0)) << testsupport::StatusText(status) << "\n" << out << probe.Errors();
  std::string uart, usb;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"device\":\"" + Uart().Device + "\"") != std::string::npos) uart = line;
    if (line.find("\"device\":\"" + Usb().Device + "\"") != std::string::npos) usb = line;
    EXPECT_EQ(line.find("\"name\":\"ttyS2\""), std::string::npos) << "no UART behind it: " << line;
  }
  EXPECT_NE(uart.find("\"uart\":\"16550A\""), std::string::npos) << out;
  EXPECT_NE(uart.find("\"usb\":null"), std::string::npos) << uart;
  EXPECT_NE(usb.find("\"driver\":\"ftdi_sio\""), std::string::npos) << out;
  EXPECT_NE(usb.find("\"vid\":\"0403\",\"pid\":\"6001\""), std::string::npos) << usb;
  EXPECT_NE(usb.find("\"serial\":\"" + FtdiModelSerial() + "\""), std::string::npos) << usb;
  EXPECT_NE(usb.find("\"interface\":0"), std::string::npos) << usb;
  EXPECT_NE(usb.find("\"busy\":false"), std::string::npos) << usb;
}

}  // namespace
