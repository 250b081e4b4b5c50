#pragma once
// The window around Form1: above it the device and the line settings, below
// it a status line that says what the next open goes to, what is open and
// why an open failed. The form itself is untouched and comes first in the
// tab order; what is chosen here reaches its component just before "open".
// Choices are kept between runs.
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ports/LineRate.h"
#include "ports/PortList.h"
#include "run/LineChoice.h"
#include "window/SoakRow.h"
#include "window/StatusLine.h"

class QComboBox;
class QFileSystemWatcher;
class QSettings;
class QTimer;
class TForm1;

// What the launch chose, which beats the device kept from last time: the
// --device given, else COM1 when PELCOMM_COM1 is set (Com1Variable, its
// value, even empty), else nothing.
std::optional<QString> LaunchChoice(const std::optional<std::string>& DeviceOption, const char* Com1Variable);

class TMainWindow : public QWidget {
  Q_OBJECT

 public:
  // SettingsFile: where choices are kept (an INI file); empty: the user's
  // own settings of the program. Root: where sys/ and dev/ are. Launch: a
  // device chosen at launch ("COM1", a path, a by-id name, a usb: selector
  // or a URL), which beats the one kept from last time.
  explicit TMainWindow(const QString& SettingsFile = {}, const ports::TRoot& Root = {},
                       const std::optional<QString>& Launch = {}, QWidget* Parent = nullptr);
  ~TMainWindow() override;

  TForm1* Form = nullptr;
  QComboBox* DeviceBox = nullptr;  // COM1, the listed devices, "other…"; editable for a path or URL
  QComboBox* RateBox = nullptr;    // editable: any rate, digits only
  QComboBox* ParityBox = nullptr;
  QComboBox* DataBitsBox = nullptr;
  QComboBox* StopBitsBox = nullptr;
  TStatusLine* Status = nullptr;
  TSoakRow* Soak = nullptr;  // repeated rounds on what is chosen here

  // The device the box names: empty for COM1 (the seed's), else a path or URL.
  QString ChosenDevice() const;
  // Reads the port list again (hot-plug calls it too).
  void RefreshPorts();
  const std::vector<ports::TPort>& Ports() const { return PortList; }

 private:
  void Restore(const std::optional<QString>& Launch, QStringList& Notes);
  TLineChoice LineChoice() const;  // the line the boxes ask for
  TSoakTarget SoakTarget() const;
  // The choices onto the component; the reason when they cannot be used.
  QString PutOnComponent();
  // Before "open": the choices onto the component and kept for the next
  // start; false (with the reason shown) when they cannot be used.
  bool Apply();
  void Keep();
  void ChoicesChanged();
  void Show();

  QString Describe() const;
  QString WhatIsBehind(const std::string& Device) const;
  QString LineText() const;

  ports::TRoot Root;
  // While open: the rate the line really runs at, where it is not the one asked.
  std::optional<ports::TLineRate> RunsAt;
  std::unique_ptr<QSettings> Settings;
  bool SaidNotKept = false;
  TStatusParts Parts;
  std::vector<ports::TPort> PortList;
  QFileSystemWatcher* Watcher = nullptr;
  QTimer* Settle = nullptr;
  // Finding a pseudo-terminal's far side walks /proc: once per device name.
  mutable std::pair<std::string, QString> PtyCache;
};
