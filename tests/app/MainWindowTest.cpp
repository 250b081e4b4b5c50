// The window around the form: the device and line chosen above it, the
// status line below, both remembered in a scratch settings file; a failed
// open's reason beside the seed's error box; the list following a device
// that comes and goes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>

#include "Await.h"
#include "ComponentHarness.h"
#include "FormFixture.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WindowFixture.h"
#include "window/MainWindow.h"

namespace {

using apptest::TBoxCatcher;
using testsupport::Await;
using testsupport::TPtyPair;

using MainWindow = apptest::TWindowTest;
const QString NoDevice = QString(testsupport::TNoRealPorts::Missing);

TEST_F(MainWindow, TheFormStandsWholeInsideWithTheSeedsDefaults) {
  auto w = Make();
  EXPECT_EQ(w->Form->parent(), w.get());
  EXPECT_EQ(w->Form->size(), QSize(696, 480));
  EXPECT_EQ(w->Form->Button1->geometry(), QRect(128, 104, 75, 25));
  EXPECT_EQ(w->Form->Button1->text(), "open");
  EXPECT_EQ(w->ChosenDevice(), "");  // COM1
  EXPECT_EQ(w->RateBox->currentText(), "9600");
  EXPECT_EQ(w->ParityBox->currentText(), "none");
  EXPECT_EQ(w->DataBitsBox->currentText(), "8");
  EXPECT_EQ(w->StopBitsBox->currentText(), "1");
  EXPECT_EQ(StatusOf(*w), "COM1 → " + NoDevice + " — 9600 8N1 — closed");
  for (const char* rate : {"57600", "115200", "230400", "460800", "921600", "256000"})
    EXPECT_GE(w->RateBox->findText(rate), 0) << rate;
  EXPECT_GE(w->DeviceBox->findText("other…"), 0);
}

TEST_F(MainWindow, AChosenDeviceOpensAndTheChoiceComesBackAfterARestart) {
  TPtyPair pty;
  {
    auto w = Make();
    TBoxCatcher boxes;
    w->DeviceBox->setEditText(QString::fromStdString(pty.SlavePath()));
    w->RateBox->setEditText("115200");
    w->ParityBox->setCurrentText("none");
    w->Form->Button1->click();
    ASSERT_TRUE(w->Form->PelComm321->IsOpen());
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(w->Form->PelComm321->Device, pty.SlavePath());
    EXPECT_EQ(w->Form->PelComm321->ActualBaudRate(), 115200u);
    EXPECT_EQ(StatusOf(*w), QString::fromStdString(pty.SlavePath()) + ", a pseudo-terminal — 115200 8N1 — open");
    w->Form->Button3->click();
    EXPECT_TRUE(StatusOf(*w).endsWith("— closed"));
    w->StopBitsBox->setCurrentText("2");
    w->DataBitsBox->setCurrentText("7");
    w->ParityBox->setCurrentText("even");
  }
  // The last open's choices; what was changed after it is kept only by an open.
  auto again = Make();
  EXPECT_EQ(again->ChosenDevice(), QString::fromStdString(pty.SlavePath()));
  EXPECT_EQ(again->RateBox->currentText(), "115200");
  EXPECT_EQ(again->ParityBox->currentText(), "none");
  EXPECT_EQ(again->StopBitsBox->currentText(), "1");
  EXPECT_EQ(again->Form->PelComm321->BitsPerSecond, 115200u);
}

// A line that does not run what was asked says how in the status line,
// in one sentence after "open, but"; back as asked, the sentence goes.
TEST_F(MainWindow, TheStatusLineSaysHowTheLineRunsOtherwiseThanAsked) {
  TPtyPair pty;
  auto w = Make();
  TBoxCatcher boxes;
  const QString device = QString::fromStdString(pty.SlavePath());
  const struct {
    const char* DataBits;
    const char* Parity;
    QString Ends;
  } cases[] = {
      {"7", "even", " — 9600 7E1 — open, but the line runs 9600 8N1, not the 9600 7E1 asked: the device kept 8 data "
                    "bits and no parity"},
      {"4", "none", " — 9600 4N1 — open, but the line runs 9600 8N1, not the 9600 4N1 asked: there are no 4-bit "
                    "characters, so 5 were set; the device kept 8 data bits"},
      {"8", "none", " — 9600 8N1 — open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.DataBits);
    w->DeviceBox->setEditText(device);
    w->DataBitsBox->setCurrentText(c.DataBits);
    w->ParityBox->setCurrentText(c.Parity);
    w->Form->Button1->click();
    ASSERT_TRUE(w->Form->PelComm321->IsOpen());
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_TRUE(StatusOf(*w).endsWith(c.Ends)) << StatusOf(*w).toStdString();
    w->Form->Button3->click();
    EXPECT_TRUE(StatusOf(*w).endsWith("— closed")) << StatusOf(*w).toStdString();
  }
}

TEST_F(MainWindow, AFailedOpenShowsTheSeedsBoxAndTheReasonBesideIt) {
  testsupport::TTempDir temp;
  TPtyPair held;
  pelcomm::TPelComm32 holder;
  holder.Device = held.SlavePath();
  ASSERT_TRUE(holder.OpenPort());
  struct TCase {
    std::string Device;
    const char* Reason;
  };
  const TCase cases[] = {{temp / "ttyUSB3", "Error opening com port: no such device"},
                         {held.SlavePath(), "Error opening com port: busy: another program has it open"},
                         {"/dev/null", "File handle is not a comm handle: not a terminal"}};
  auto w = Make();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Device);
    TBoxCatcher boxes(w->Form);
    w->DeviceBox->setEditText(QString::fromStdString(c.Device));
    w->Form->Button1->click();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].Text, QString(c.Device == "/dev/null" ? pelcomm::MsgNotCommHandle : pelcomm::MsgErrorOpening));
    // Shown before the box comes up, so it can be read while it is there.
    EXPECT_TRUE(boxes.Seen()[0].MemoText.endsWith(c.Reason)) << boxes.Seen()[0].MemoText.toStdString();
    EXPECT_TRUE(StatusOf(*w).endsWith(c.Reason)) << StatusOf(*w).toStdString();
    EXPECT_FALSE(w->Form->PelComm321->IsOpen());
  }
}

TEST_F(MainWindow, ALostLineIsSaidInTheStatusLine) {
  auto w = Make();
  TPtyPair pty;
  w->DeviceBox->setEditText(QString::fromStdString(pty.SlavePath()));
  w->Form->Button1->click();
  ASSERT_TRUE(w->Form->PelComm321->IsOpen());
  pty.CloseMaster();
  EXPECT_TRUE(Await([&] { return StatusOf(*w).endsWith("the line was lost; close, then open"); }))
      << StatusOf(*w).toStdString();
}

// A copy of the port-list fixture, where a device can come and go.
TEST_F(MainWindow, TheListFollowsADeviceBeingPluggedInAndPulledOut) {
  namespace fs = std::filesystem;
  testsupport::TTempDir root;
  fs::copy(PORTS_FIXTURE, root.Path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto w = Make({root.Path.string()});
  auto listed = [&](const QString& path) {
    for (int i = 0; i < w->DeviceBox->count(); ++i)
      if (w->DeviceBox->itemText(i).startsWith(path + "  ")) return true;
    return false;
  };
  EXPECT_TRUE(listed("/dev/ttyUSB0"));
  ASSERT_FALSE(listed("/dev/ttyUSB2"));
  // As the kernel adds it: sysfs first, then the node in /dev.
  const fs::path usb = root.Path / "sys/devices/pci0000:00/0000:00:03.0/usb3/3-4";
  fs::create_directories(usb / "3-4:1.0/ttyUSB2/tty/ttyUSB2");
  for (auto [file, text] : {std::pair{"idVendor", "0403"}, {"idProduct", "6015"}, {"product", "FT230X"}})
    std::ofstream(usb / file) << text << "\n";
  fs::create_symlink("../../../ttyUSB2", usb / "3-4:1.0/ttyUSB2/tty/ttyUSB2/device");
  fs::create_symlink("../../devices/pci0000:00/0000:00:03.0/usb3/3-4/3-4:1.0/ttyUSB2/tty/ttyUSB2",
                     root.Path / "sys/class/tty/ttyUSB2");
  std::ofstream(root.Path / "dev/ttyUSB2") << "";
  EXPECT_TRUE(Await([&] { return listed("/dev/ttyUSB2"); }));

  fs::remove(root.Path / "sys/class/tty/ttyUSB2");
  fs::remove(root.Path / "dev/ttyUSB2");
  EXPECT_TRUE(Await([&] { return !listed("/dev/ttyUSB2"); }));
  EXPECT_TRUE(listed("/dev/ttyUSB0"));
}

// Picked from the list: its stable name; "other…" clears the box for a
// path or URL. The status line names what is behind a listed device.
TEST_F(MainWindow, TheStatusLineSaysWhatIsBehindTheDevice) {
  auto w = Make({PORTS_FIXTURE});
  auto pick = [&](const QString& start) {
    for (int i = 0; i < w->DeviceBox->count(); ++i)
      if (w->DeviceBox->itemText(i).startsWith(start)) {
        w->DeviceBox->setCurrentIndex(i);
        emit w->DeviceBox->activated(i);
        return true;
      }
    return false;
  };
  ASSERT_TRUE(pick("other"));
  EXPECT_EQ(w->DeviceBox->currentText(), "");
  // The console is marked, so nobody picks it for a reader by mistake.
  EXPECT_NE(w->DeviceBox->findText("/dev/ttyS0  16550A UART — the system console"), -1);
  EXPECT_NE(w->DeviceBox->findText("/dev/ttyS1  16550A UART"), -1);
  // Only a name from the fixture's list: the open below is on another
  // entry, so this machine's own serial port is never touched.
  ASSERT_TRUE(pick("/dev/ttyS1  16550A UART"));
  EXPECT_EQ(w->ChosenDevice(), "/dev/ttyS1");
  ASSERT_TRUE(pick("/dev/ttyUSB1  FTDI FT232R USB UART"));
  EXPECT_EQ(w->ChosenDevice(), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0");
  ASSERT_TRUE(pick("/dev/ttyUSB0  FTDI FT232R USB UART, serial A10K3XJZ — busy"));
  EXPECT_EQ(w->ChosenDevice(), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0");
  TBoxCatcher boxes;
  w->Form->Button1->click();  // no such node on this machine
  EXPECT_TRUE(StatusOf(*w).startsWith("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XJZ-if00-port0 → "
                                      "/dev/ttyUSB0, FTDI FT232R USB UART, serial A10K3XJZ — 9600 8N1 — "))
      << StatusOf(*w).toStdString();
}

}  // namespace
