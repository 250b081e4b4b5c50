#pragma once
// What the window tests share: a window whose choices are kept in a
// scratch file of the test's own (nothing of the user's or another test's
// comes in), and COM1 .. COM4 on paths that name no device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "ComponentHarness.h"
#include "FormFixture.h"
#include "window/MainWindow.h"

namespace apptest {

class TWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QApplication::setQuitOnLastWindowClosed(false);
    ASSERT_TRUE(Dir.isValid());
  }

  QString SettingsFile() const { return Dir.filePath("cardprobe.ini"); }

  std::unique_ptr<TMainWindow> Make(const ports::TRoot& root = {}, const std::optional<QString>& launch = {}) {
    return std::make_unique<TMainWindow>(SettingsFile(), root, launch);
  }

  // Choices as a last run would have kept them.
  void Kept(std::initializer_list<std::pair<const char*, QString>> values) {
    QSettings settings(SettingsFile(), QSettings::IniFormat);
    for (const auto& [key, value] : values) settings.setValue(key, value);
  }
  QString KeptValue(const char* key) const {
    return QSettings(SettingsFile(), QSettings::IniFormat).value(key).toString();
  }

  static QString StatusOf(const TMainWindow& w) { return w.Status->FullText(); }

  testsupport::TNoRealPorts NoPorts;
  QTemporaryDir Dir;
};

}  // namespace apptest
