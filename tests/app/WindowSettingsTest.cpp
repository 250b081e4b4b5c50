// Settings that cannot be written: the window says once that the choices
// will not be kept, and works as before.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>

#include <unistd.h>

#include "FormFixture.h"
#include "PtyPair.h"
#include "window/Unit1.h"
#include "WindowFixture.h"

namespace {

using WindowSettings = apptest::TWindowTest;

// Builds windows on settings files that cannot be written and checks that the note stands in the
// first status line, is gone after an open, and does not return on a second one. The window is
// made directly from each case's path, since the fixture's Make would use its own writable file.
// All cases open the same pseudo-terminal, so each closes it before the next begins.
TEST_F(WindowSettings, SettingsThatCannotBeWrittenAreSaidOnceAndTheWindowWorks) {
  struct TCase {
    const char* What;
    QString File;
    bool AsRootToo;  // root writes a read-only file all the same
  };
  const QString plain = Dir.filePath("plain");
  ASSERT_TRUE(QDir(Dir.path()).mkdir("in-its-place.ini"));
  // Makes an empty regular file; a path below it can never be created, not even by root.
  QFile(plain).open(QIODevice::WriteOnly);
  const QString readOnly = Dir.filePath("read-only.ini");
  {
    QFile f(readOnly);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // QSettings reads keys under [General] as keys without a group, so this one is found as plain
    // "rate".
    f.write("[General]\nrate=19200\n");
  }
  ASSERT_TRUE(QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
  const TCase cases[] = {
      {"a directory in its place", Dir.filePath("in-its-place.ini"), true},
      {"a file where its folder would be", plain + "/cardprobe.ini", true},
      {"a read-only file", readOnly, false},
  };
  testsupport::TPtyPair pty;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (!c.AsRootToo && ::geteuid() == 0) continue;
    TMainWindow w(c.File);
    const QString note = "your choices will not be kept: " + c.File + " cannot be written";
    EXPECT_TRUE(w.Status->FullText().endsWith(" — closed — " + note)) << w.Status->FullText().toStdString();
    w.DeviceBox->setEditText(QString::fromStdString(pty.SlavePath()));
    w.Form->Button1->click();
    ASSERT_TRUE(w.Form->PelComm321->IsOpen());
    EXPECT_TRUE(w.Status->FullText().endsWith(" — open")) << "said once: " << w.Status->FullText().toStdString();
    w.Form->Button3->click();
    w.Form->Button1->click();
    EXPECT_TRUE(w.Status->FullText().endsWith(" — open")) << w.Status->FullText().toStdString();
    w.Form->Button3->click();
  }
  // The read-only file still gives what it holds.
  TMainWindow w(readOnly);
  EXPECT_EQ(w.RateBox->currentText(), "19200");
}

TEST_F(WindowSettings, WritableSettingsSayNothing) {
  auto w = Make();
  // The note for unwritable settings contains "kept", so its absence shows that none was given.
  EXPECT_FALSE(StatusOf(*w).contains("kept")) << StatusOf(*w).toStdString();
}

}  // namespace
