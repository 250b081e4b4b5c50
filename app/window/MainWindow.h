#pragma once
// The window around Form1: above it the device and the line settings, below
// it a status line that says what is open and why an open failed. The form
// itself is untouched; what is chosen here reaches its component just
// before "open". Choices are kept between runs.
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "ports/LineRate.h"
#include "ports/PortList.h"
#include "run/LineChoice.h"

class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QSettings;
class QTimer;
class TForm1;

class TMainWindow : public QWidget {
  Q_OBJECT

 public:
  // SettingsFile: where choices are kept (an INI file); empty: the user's
  // own settings of the program. Root: where sys/ and dev/ are.
  explicit TMainWindow(const QString& SettingsFile = {}, const ports::TRoot& Root = {}, QWidget* Parent = nullptr);
  ~TMainWindow() override;

  TForm1* Form;
  QComboBox* DeviceBox;   // COM1, the listed devices, "other…"; editable for a path or URL
  QComboBox* RateBox;     // editable: any rate
  QComboBox* ParityBox;
  QComboBox* DataBitsBox;
  QComboBox* StopBitsBox;
  QLabel* Status;

  // The device the box names: empty for COM1 (the seed's), else a path or URL.
  QString ChosenDevice() const;
  // Reads the port list again (hot-plug calls it too).
  void RefreshPorts();
  const std::vector<ports::TPort>& Ports() const { return PortList; }

 private:
  void Apply();  // the choices onto the component, and into the settings
  TLineChoice LineChoice() const;  // the line the boxes ask for
  void ShowStatus(const QString& State);
  QString Describe() const;
  QString LineText() const;

  ports::TRoot Root;
  // While open: the rate the line really runs at, where it is not the one asked.
  std::optional<ports::TLineRate> RunsAt;
  std::unique_ptr<QSettings> Settings;
  std::vector<ports::TPort> PortList;
  QFileSystemWatcher* Watcher;
  QTimer* Settle;
};
