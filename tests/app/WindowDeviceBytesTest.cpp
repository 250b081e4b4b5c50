// A device's name is bytes. The window shows it as the commands do (text as
// it is, what is not text as \xNN), and what it shows, chosen from the list,
// given at launch, typed, kept or through PELCOMM_COM1, opens those bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QComboBox>
#include <QPushButton>

#include <filesystem>
#include <string>

#include "PtyPair.h"
#include "TempDir.h"
#include "WindowFixture.h"
#include "window/Unit1.h"

namespace {

using testsupport::TPtyPair;
using WindowDeviceBytes = apptest::TWindowTest;

struct TName {
  const char* What;
  std::string Leaf;   // as bytes
  std::string Shown;  // as the window shows it
};
const TName Names[] = {
    {"not UTF-8 (Latin-1)", "caf\xE9", "caf\\xe9"},
    {"UTF-8", "caf\xC3\xA9", "caf\xC3\xA9"},
};

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

TEST_F(WindowDeviceBytes, ANameGivenAtLaunchTypedOrKeptOpensItsBytes) {
  testsupport::TTempDir temp;
  apptest::TBoxCatcher boxes;  // a failed open's box ends, and the test with it
  for (const TName& n : Names) {
    SCOPED_TRACE(n.What);
    TPtyPair pty;
    const std::string link = temp / n.Leaf;
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    const QString shown = Text(temp.Path.string() + "/" + n.Shown);

    auto w = Make({}, LaunchChoice(link, nullptr));
    EXPECT_EQ(w->DeviceBox->currentText(), shown);
    EXPECT_EQ(StatusOf(*w), shown + " — 9600 8N1 — closed");
    EXPECT_EQ(w->Form->PelComm321->DeviceToOpen(), link);
    w->Form->Button1->click();
    ASSERT_TRUE(w->Form->PelComm321->IsOpen()) << StatusOf(*w).toStdString();
    EXPECT_EQ(StatusOf(*w), shown + " — 9600 8N1 — open");
    w->Form->Button3->click();
    // Kept as shown, and opened again from there next time.
    EXPECT_EQ(KeptValue("device"), shown);
    w.reset();
    auto again = Make();
    EXPECT_EQ(again->DeviceBox->currentText(), shown);
    again->Form->Button1->click();
    EXPECT_TRUE(again->Form->PelComm321->IsOpen()) << StatusOf(*again).toStdString();
    again->Form->Button3->click();

    // Typed as shown: the same bytes.
    auto typed = Make({}, QString("COM1"));
    typed->DeviceBox->setEditText(shown);
    EXPECT_EQ(typed->Form->PelComm321->DeviceToOpen(), link);
    typed->Form->Button1->click();
    EXPECT_TRUE(typed->Form->PelComm321->IsOpen()) << StatusOf(*typed).toStdString();
    typed->Form->Button3->click();

    // COM1 through PELCOMM_COM1: the bytes of the variable.
    testsupport::TScopedEnv com1("PELCOMM_COM1", link);
    auto viaCom1 = Make({}, QString("COM1"));
    EXPECT_EQ(StatusOf(*viaCom1), "COM1 → " + shown + " — 9600 8N1 — closed");
    viaCom1->Form->Button1->click();
    EXPECT_TRUE(viaCom1->Form->PelComm321->IsOpen()) << StatusOf(*viaCom1).toStdString();
    viaCom1->Form->Button3->click();
  }
  EXPECT_TRUE(boxes.Texts().empty());
}

// A link under /dev/serial/by-id/ whose name is not UTF-8: the chooser's
// entry for it goes to the component as those bytes.
TEST_F(WindowDeviceBytes, AListedNameThatIsNotTextGoesToTheOpenAsItsBytes) {
  namespace fs = std::filesystem;
  testsupport::TTempDir temp;
  const fs::path root = temp.Path / "root";
  fs::copy(PORTS_FIXTURE, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string leaf = "usb-Caf\xE9_Reader-if00-port0";
  fs::create_symlink("../../ttyUSB3", root / "dev/serial/by-id" / leaf);

  auto w = Make({root.string()});
  const QString shown = Text("/dev/serial/by-id/usb-Caf\\xe9_Reader-if00-port0");
  const int entry = w->DeviceBox->findData(shown);
  ASSERT_GE(entry, 0) << "no entry for " << shown.toStdString();
  EXPECT_TRUE(w->DeviceBox->itemText(entry).startsWith("/dev/ttyUSB3  ")) << w->DeviceBox->itemText(entry).toStdString();
  w->DeviceBox->setCurrentIndex(entry);
  emit w->DeviceBox->activated(entry);
  EXPECT_EQ(w->DeviceBox->currentText(), shown);
  EXPECT_EQ(w->Form->PelComm321->DeviceToOpen(), "/dev/serial/by-id/" + leaf);
  EXPECT_TRUE(StatusOf(*w).startsWith(shown + " → /dev/ttyUSB3, ")) << StatusOf(*w).toStdString();
}

}  // namespace
