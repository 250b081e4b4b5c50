// The status line: from the start it names what the next open goes to, as
// the component resolves it, and agrees with the chooser; a choice made at
// launch beats the kept one; a long text is cut in the line, whole in its
// tooltip, and the window keeps its width; a device name has a bound.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <optional>
#include <string>

#include "Await.h"
#include "FormFixture.h"
#include "Program.h"
#include "PtyPair.h"
#include "window/Unit1.h"
#include "WindowFixture.h"

#ifndef CARDSIM_PATH
#error "CARDSIM_PATH must name the built cardsim program"
#endif

namespace {

using apptest::TBoxCatcher;
using testsupport::TPtyPair;
using testsupport::TScopedEnv;
using WindowStatus = apptest::TWindowTest;

const QString NoDevice = QString(testsupport::TNoRealPorts::Missing);

TEST_F(WindowStatus, AtStartItNamesWhatTheNextOpenGoesToAndAgreesWithTheChooser) {
  TPtyPair kept, given;
  const QString keptPath = QString::fromStdString(kept.SlavePath());
  const QString givenPath = QString::fromStdString(given.SlavePath());
  struct TCase {
    const char* What;
    ports::TRoot Root;
    std::optional<QString> Launch;
    QString Box;     // the chooser's text
    QString Status;  // the line's start
  };
  const TCase cases[] = {
      {"the kept device", {}, std::nullopt, keptPath, keptPath + ", a pseudo-terminal — 9600 8N1 — closed"},
      {"COM1 at launch", {}, QString("COM1"), "COM1", "COM1 → " + NoDevice + " — 9600 8N1 — closed"},
      {"a device at launch", {}, givenPath, givenPath, givenPath + ", a pseudo-terminal — 9600 8N1 — closed"},
      {"a by-id name", {PORTS_FIXTURE}, QString("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0"),
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0 → /dev/ttyUSB1, FTDI FT232R USB UART — 9600 8N1"},
      {"a usb: selector", {PORTS_FIXTURE}, QString("usb:0403:6001:A10K3XJZ"), "usb:0403:6001:A10K3XJZ",
       "usb:0403:6001:A10K3XJZ → /dev/ttyUSB0, FTDI FT232R USB UART, serial A10K3XJZ — 9600 8N1"},
      {"a usb: selector that matches nothing", {}, QString("usb:1234:5678"), "usb:1234:5678",
       "usb:1234:5678 → no such device: no serial device matches usb:1234:5678 — 9600 8N1"},
      {"a URL", {}, QString("rfc2217://localhost:1"), "rfc2217://localhost:1",
       "rfc2217://localhost:1 — 9600 8N1 — closed"},
  };
  Kept({{"device", keptPath}});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    auto w = Make(c.Root, c.Launch);
    EXPECT_EQ(w->DeviceBox->currentText(), c.Box);
    EXPECT_TRUE(StatusOf(*w).startsWith(c.Status)) << StatusOf(*w).toStdString();
  }
  // COM1 named by an empty variable goes nowhere, and says so.
  TScopedEnv empty("PELCOMM_COM1", "");
  auto w = Make({}, QString("COM1"));
  EXPECT_EQ(StatusOf(*w), "COM1 → no device: PELCOMM_COM1 is set but empty — 9600 8N1 — closed");
}

// As the program starts it: --device, else PELCOMM_COM1 set (even empty)
// is COM1 chosen at launch, and either beats what was kept.
TEST_F(WindowStatus, AChoiceAtLaunchBeatsTheKeptOne) {
  TPtyPair kept, given;
  const QString keptPath = QString::fromStdString(kept.SlavePath());
  struct TCase {
    std::optional<std::string> Option;
    const char* Variable;
    QString Box;
  };
  const TCase cases[] = {
      {std::nullopt, "/dev/ttyUSB0", "COM1"},
      {std::nullopt, "", "COM1"},
      {given.SlavePath(), "/dev/ttyUSB0", QString::fromStdString(given.SlavePath())},
      {std::string("COM1"), nullptr, "COM1"},
      {std::nullopt, nullptr, keptPath},
  };
  Kept({{"device", keptPath}});
  for (const TCase& c : cases) {
    SCOPED_TRACE((c.Option ? *c.Option : std::string("no --device")) + ", PELCOMM_COM1 " +
                 (c.Variable ? "\"" + std::string(c.Variable) + "\"" : std::string("unset")));
    auto w = Make({}, LaunchChoice(c.Option, c.Variable));
    EXPECT_EQ(w->DeviceBox->currentText(), c.Box);
    EXPECT_TRUE(StatusOf(*w).startsWith(c.Box + (c.Box == "COM1" ? " → " : ", a pseudo-terminal — ")))
        << StatusOf(*w).toStdString();
  }
}

// Started as ./run starts it: COM1 on the virtual reader's pseudo-terminal.
TEST_F(WindowStatus, TheVirtualReaderIsNamedAsSuch) {
  testsupport::TProgram cardsim(CARDSIM_PATH, {});
  const std::optional<std::string> device = cardsim.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(device) << cardsim.Errors();
  TScopedEnv com1("PELCOMM_COM1", *device);
  auto w = Make({}, QString("COM1"));
  EXPECT_EQ(StatusOf(*w), "COM1 → " + QString::fromStdString(*device) + ", the virtual reader — 9600 8N1 — closed");
}

TEST_F(WindowStatus, ItFollowsTheChooserWhileClosedAndKeepsSayingWhatIsOpen) {
  TPtyPair first, second;
  const QString one = QString::fromStdString(first.SlavePath()), two = QString::fromStdString(second.SlavePath());
  auto w = Make();
  w->DeviceBox->setEditText(one);
  w->RateBox->setEditText("19200");
  w->ParityBox->setCurrentText("even");
  EXPECT_EQ(StatusOf(*w), one + ", a pseudo-terminal — 19200 8E1 — closed");
  w->RateBox->setEditText("");
  EXPECT_EQ(StatusOf(*w), one + ", a pseudo-terminal — ? 8E1 — closed");
  w->RateBox->setEditText("9600");
  w->ParityBox->setCurrentText("none");
  w->Form->Button1->click();
  ASSERT_TRUE(w->Form->PelComm321->IsOpen());
  const QString open = one + ", a pseudo-terminal — 9600 8N1 — open";
  EXPECT_EQ(StatusOf(*w), open);
  // A change while open counts from the next open.
  w->DeviceBox->setEditText(two);
  w->RateBox->setEditText("4800");
  EXPECT_EQ(StatusOf(*w), open);
  w->Form->Button3->click();
  EXPECT_EQ(StatusOf(*w), two + ", a pseudo-terminal — 4800 8N1 — closed");
}

TEST_F(WindowStatus, ALongReasonIsCutInTheLineWholeInItsTooltipAndTheWindowKeepsItsWidth) {
  auto w = Make();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  const int width = w->width(), hint = w->sizeHint().width();
  TBoxCatcher boxes;
  const QString device = "/nonexistent/" + QString(3000, 'a');
  w->DeviceBox->setEditText(device);
  w->Form->Button1->click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  const QString full = StatusOf(*w);
  EXPECT_TRUE(full.startsWith(device + " — 9600 8N1 — Error opening com port: no such device"))
      << full.left(80).toStdString();
  EXPECT_EQ(w->Status->toolTip(), full);
  // The name is cut, so the reason stays in sight.
  const QString shown = w->Status->text();
  EXPECT_LT(shown.size(), full.size());
  EXPECT_TRUE(shown.startsWith("/nonexistent/aaa")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString(QChar(0x2026)) + " — 9600 8N1 — Error opening com port: no such device"))
      << shown.toStdString();
  QTest::qWait(0);
  EXPECT_EQ(w->width(), width);
  EXPECT_EQ(w->sizeHint().width(), hint);
  EXPECT_LE(w->Status->width(), w->width());
  EXPECT_LE(w->DeviceBox->width(), w->width());
  // The list's entries, too, are cut at their end, where the description is.
  EXPECT_EQ(w->DeviceBox->view()->textElideMode(), Qt::ElideRight);
  w->hide();
}

TEST_F(WindowStatus, ADeviceNameHasABound) {
  TPtyPair pty;
  auto w = Make();
  // Typed or pasted: no more than 4095 characters get in.
  w->DeviceBox->setEditText(QString(5000, 'a'));
  EXPECT_EQ(w->DeviceBox->currentText().size(), 4095);
  // 4095 characters of two bytes each are still too long a path: refused
  // before the open, and not kept.
  Kept({{"device", QString::fromStdString(pty.SlavePath())}});
  w->DeviceBox->setEditText(QString(4095, QChar(0xE9)));
  TBoxCatcher boxes;
  w->Form->Button1->click();
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_FALSE(w->Form->PelComm321->IsOpen());
  EXPECT_TRUE(StatusOf(*w).endsWith(
      " — not opened: a device name of 8190 bytes is longer than 4095, the longest path Linux opens"))
      << StatusOf(*w).right(120).toStdString();
  EXPECT_LT(StatusOf(*w).size(), 300);
  EXPECT_EQ(KeptValue("device"), QString::fromStdString(pty.SlavePath()));

  // Kept from a run, or written there by hand: COM1 instead, with a note.
  Kept({{"device", "/dev/" + QString(100 * 1024, 'a')}});
  auto again = Make();
  EXPECT_EQ(again->DeviceBox->currentText(), "COM1");
  EXPECT_EQ(StatusOf(*again), "COM1 → " + NoDevice + " — 9600 8N1 — closed — the kept device cannot be used (a "
                              "device name of 102405 bytes is longer than 4095, the longest path Linux opens); COM1 "
                              "instead");
}

}  // namespace
