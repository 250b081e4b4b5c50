#include "window/MainWindow.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "ports/DeviceName.h"
#include "ports/DeviceText.h"
#include "ports/LineErrors.h"
#include "ports/LineRate.h"
#include "run/LineRunning.h"
#include "run/DeviceName.h"
#include "run/Outcome.h"
#include "window/RateText.h"
#include "window/Unit1.h"

namespace {

const unsigned ExtraRates[] = {57600, 115200, 230400, 460800, 921600};
const QString Com1 = QStringLiteral("COM1");
const QString Other = QStringLiteral("other…");
const QString SeedRate = QStringLiteral("9600");
// What the program on the far side of the virtual reader's pseudo-terminal calls itself.
const char VirtualReader[] = "cardsim";

QComboBox* Choice(QWidget* parent, const QString& name, const QStringList& items, int index) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->addItems(items);
  box->setCurrentIndex(index);
  return box;
}

// A name as the box shows it (DeviceText.h) is the bytes it spells.
std::string Bytes(const QString& s) { return ports::DeviceBytes(s.toStdString()); }
QString Shown(const std::string& name) { return QString::fromStdString(ports::DeviceText(name)); }

}  // namespace

std::optional<QString> LaunchChoice(const std::optional<std::string>& DeviceOption, const char* Com1Variable) {
  if (DeviceOption) return QString::fromStdString(ports::DeviceText(*DeviceOption));
  if (Com1Variable) return Com1;
  return std::nullopt;
}

TMainWindow::TMainWindow(const QString& SettingsFile, const ports::TRoot& Root, const std::optional<QString>& Launch,
                         QWidget* Parent)
    : QWidget(Parent), Root(Root) {
  Settings = SettingsFile.isEmpty() ? std::make_unique<QSettings>("cardprobe", "cardprobe")
                                    : std::make_unique<QSettings>(SettingsFile, QSettings::IniFormat);
  setWindowTitle("Form1");

  // Made first, so its six children lead the tab order as they stand in
  // the form, and "open" has the first focus; the chooser comes after them.
  Form = new TForm1(this);
  Form->setFixedSize(Form->size());

  DeviceBox = new QComboBox(this);
  DeviceBox->setObjectName("DeviceBox");
  DeviceBox->setEditable(true);
  DeviceBox->setInsertPolicy(QComboBox::NoInsert);
  // As wide as 40 characters whatever the entries are; a long one is cut
  // at its end, where a device's description is.
  DeviceBox->setMinimumContentsLength(40);
  DeviceBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  DeviceBox->view()->setTextElideMode(Qt::ElideRight);
  DeviceBox->lineEdit()->setMaxLength(static_cast<int>(ports::MaxDeviceName));
  DeviceBox->lineEdit()->setPlaceholderText("a device path, rfc2217://HOST:PORT or socket://HOST:PORT");

  QStringList rates;
  for (unsigned r : pelcomm::BaudRates) rates << QString::number(r);
  for (unsigned r : ExtraRates) rates << QString::number(r);
  std::sort(rates.begin(), rates.end(), [](const QString& a, const QString& b) { return a.toUInt() < b.toUInt(); });
  RateBox = Choice(this, "RateBox", rates, static_cast<int>(rates.indexOf(SeedRate)));
  RateBox->setEditable(true);
  RateBox->setInsertPolicy(QComboBox::NoInsert);
  // Digits only; one more than a rate has, so a rate too large is said as such.
  RateBox->lineEdit()->setValidator(
      new QRegularExpressionValidator(QRegularExpression("[0-9]{0,10}"), RateBox->lineEdit()));
  ParityBox = Choice(this, "ParityBox", {"none", "odd", "even", "mark", "space"}, 0);
  DataBitsBox = Choice(this, "DataBitsBox", {"4", "5", "6", "7", "8"}, 4);
  StopBitsBox = Choice(this, "StopBitsBox", {"1", "1.5", "2"}, 0);

  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Device", this));
  top->addWidget(DeviceBox, 1);
  for (auto [label, box] : {std::pair{"Rate", RateBox}, {"Parity", ParityBox}, {"Data bits", DataBitsBox},
                            {"Stop bits", StopBitsBox}}) {
    top->addWidget(new QLabel(label, this));
    top->addWidget(box);
  }

  Status = new TStatusLine(this);
  Soak = new TSoakRow(this);
  Soak->Target = [this] { return SoakTarget(); };
  Soak->OnNote = [this](const QString& Note) {
    Parts.Note = Note;
    Show();
  };

  auto* column = new QVBoxLayout(this);
  column->addLayout(top);
  column->addWidget(Form);
  column->addWidget(Soak);
  column->addWidget(Status);

  RefreshPorts();
  QStringList notes;
  Restore(Launch, notes);

  connect(DeviceBox, &QComboBox::activated, this, [this](int index) {
    if (DeviceBox->itemText(index) == Other) {
      DeviceBox->setEditText(QString());
      DeviceBox->lineEdit()->setFocus();
    } else if (DeviceBox->itemData(index).isValid()) {
      DeviceBox->setEditText(DeviceBox->itemData(index).toString());
    }
  });
  connect(DeviceBox, &QComboBox::editTextChanged, this, [this] { ChoicesChanged(); });
  connect(RateBox, &QComboBox::editTextChanged, this, [this] { ChoicesChanged(); });
  for (QComboBox* box : {ParityBox, DataBitsBox, StopBitsBox})
    connect(box, &QComboBox::currentIndexChanged, this, [this] { ChoicesChanged(); });

  Form->BeforeOpen = [this] { return Apply(); };
  Form->AfterOpen = [this](bool Opened, const pelcomm::ECommsError* Error) {
    Parts.Note.clear();
    QString why;
    if (Error) {
      QString message = QString::fromStdString(Error->what()).trimmed();
      if (message.endsWith('.')) message.chop(1);
      why = message + ": " + QString::fromStdString(OpenFailureText(*Error));
    } else if (!Opened) {
      why = QString(pelcomm::MsgErrorOpening) + ": no descriptor to spare for the port's stop signal";
    }
    if (why.isEmpty()) {
      // What the line runs, read back, and the adapter's own rate where its
      // driver reads back one it cannot make.
      const TLineRunning line = LineRunningOf(*Form->PelComm321, this->Root.Sys());
      Parts.State = "open";
      if (!line.Rate.Note.empty()) {
        RunsAt = line.Rate;
        Parts.Line = LineText();
      }
      Parts.Runs = QString::fromStdString(line.Difference);
      // A user who counts on parity errors must know where none can come.
      Parts.Note = QString::fromStdString(
          ports::LineErrorsNote(ports::DriverOf(Form->PelComm321->DeviceToOpen(), this->Root.Sys())));
      Show();
      return;
    }
    Parts.State = why;
    Show();
    Form->Memo1->appendPlainText(why);
    // The box the seed shows for a raised error, for a false return too.
    if (!Error) throw pelcomm::ECommsError(pelcomm::MsgErrorOpening);
  };
  Form->AfterClose = [this] {
    PutOnComponent();  // what changed while it was open
    RunsAt.reset();
    Parts.State = "closed";
    Parts.Runs.clear();
    Parts.Note.clear();
    Parts.Device = Describe();
    Parts.Line = LineText();
    Show();
  };
  // The form has no use for a hang-up; the status line says it.
  Form->PelComm321->OnRequestHangup = [this](pelcomm::TObject*) {
    Parts.State = "the line was lost; close, then open";
    Show();
  };

  // inotify on /dev: the kernel's devtmpfs makes and removes the node as a
  // device comes and goes, so this needs neither libudev nor udev running
  // (a container, the tier's guest); sysfs is read again once it settles.
  Watcher = new QFileSystemWatcher(this);
  Watcher->addPath(QString::fromStdString(Root.Dev()));
  Settle = new QTimer(this);
  Settle->setSingleShot(true);
  Settle->setInterval(300);
  connect(Watcher, &QFileSystemWatcher::directoryChanged, Settle, qOverload<>(&QTimer::start));
  connect(Settle, &QTimer::timeout, this, [this] { RefreshPorts(); });

  PutOnComponent();
  if (!Settings->isWritable()) {
    notes << "your choices will not be kept: " + Settings->fileName() + " cannot be written";
    SaidNotKept = true;
  }
  Parts.Device = Describe();
  Parts.Line = LineText();
  Parts.State = "closed";
  Parts.Note = notes.join("; ");
  Show();
  Form->Button1->setFocus();
  move(199, 114);
}

TMainWindow::~TMainWindow() = default;

// What was chosen last time; the seed's COM1 at 9600 8N1 when nothing was,
// or where what was kept cannot be used (said in Notes). A device chosen
// at launch beats the kept one.
void TMainWindow::Restore(const std::optional<QString>& Launch, QStringList& Notes) {
  QString device = Settings->value("device").toString();
  if (Launch) {
    device = *Launch;
  } else if (!ports::DeviceNameFits(Bytes(device))) {
    Notes << "the kept device cannot be used (" + QString::fromStdString(ports::DeviceNameTooLong(Bytes(device).size())) +
                 "); COM1 instead";
    device.clear();
  }
  DeviceBox->setEditText(device.isEmpty() ? Com1 : device);
  if (Settings->contains("rate")) {
    const QString kept = Settings->value("rate").toString();
    const TRateText rate = ParseRate(kept);
    if (rate.Rate)
      RateBox->setEditText(QString::number(rate.Rate));
    else
      Notes << (kept.isEmpty() ? QString("the kept rate is empty")
                               : "the kept rate " + QuotedValue(kept) + " cannot be used") +
                   "; " + SeedRate + " instead";
  }
  ParityBox->setCurrentIndex(ParityBox->findText(Settings->value("parity", "none").toString()));
  DataBitsBox->setCurrentIndex(DataBitsBox->findText(Settings->value("data_bits", "8").toString()));
  StopBitsBox->setCurrentIndex(StopBitsBox->findText(Settings->value("stop_bits", "1").toString()));
  // A stored value this build does not know: the seed's.
  if (ParityBox->currentIndex() < 0) ParityBox->setCurrentIndex(0);
  if (DataBitsBox->currentIndex() < 0) DataBitsBox->setCurrentIndex(4);
  if (StopBitsBox->currentIndex() < 0) StopBitsBox->setCurrentIndex(0);
}

QString TMainWindow::ChosenDevice() const {
  const QString text = DeviceBox->currentText().trimmed();
  if (text == Com1 || text == Other) return {};
  return text;
}

void TMainWindow::RefreshPorts() {
  PortList = ports::ListPorts(Root);
  const QString typed = DeviceBox->currentText();
  const QSignalBlocker quiet(DeviceBox);  // the same choice, with the list read again
  DeviceBox->clear();
  DeviceBox->addItem(Com1 + " (PELCOMM_COM1, else /dev/ttyS0)", Com1);
  for (const ports::TPort& p : PortList) {
    QString path = Shown(p.ById.empty() ? p.Path : p.ById.front());
    QString label = Shown(p.Path) + "  " + QString::fromStdString(ports::Description(p));
    if (p.Console) label += " — the system console";
    if (!p.Holders.empty()) label += " — busy";
    if (!p.Access.Allowed) label += " — no permission";
    DeviceBox->addItem(label, path);
  }
  DeviceBox->addItem(Other);
  DeviceBox->setEditText(typed);
  // What a name stands for may have come or gone with the list.
  PtyCache = {};
  if (Status) ChoicesChanged();
}

// While closed, the status line follows the choosers: it names what the
// next open goes to. While open it keeps saying what is open.
void TMainWindow::ChoicesChanged() {
  if (Form->PelComm321->IsOpen()) return;
  PutOnComponent();
  const QString device = Describe(), line = LineText();
  if (device == Parts.Device && line == Parts.Line) return;
  Parts.Device = device;
  Parts.Line = line;
  Parts.State = "closed";
  Parts.Runs.clear();
  Show();
}

// The form's component gets them just before "open", like the seed's own
// settings: a change while open counts from the next open.
QString TMainWindow::PutOnComponent() {
  const TLineChoice choice = LineChoice();
  if (!ports::DeviceNameFits(choice.Device)) return QString::fromStdString(ports::DeviceNameTooLong(choice.Device.size()));
  const TDeviceName name = TNameResolver(Root, &PortList).Resolve(choice.Device);
  // A name that stands for no device goes to the open as it is, which
  // says so, in the box and beside it.
  choice.ApplyTo(*Form->PelComm321, name.Named() ? name.Device : name.Given);
  return ParseRate(RateBox->currentText()).Why;
}

TLineChoice TMainWindow::LineChoice() const {
  TLineChoice choice;
  const QString device = ChosenDevice();
  choice.Device = device.isEmpty() ? Com1.toStdString() : Bytes(device);
  // A rate that cannot be used leaves the seed's; the open is refused.
  choice.SetRate(ParseRate(RateBox->currentText()).Rate);
  choice.Parity = static_cast<pelcomm::TvParity>(std::max(0, ParityBox->currentIndex()));
  choice.DataBits = static_cast<pelcomm::TvDataBits>(std::max(0, DataBitsBox->currentIndex()));
  choice.StopBits = static_cast<pelcomm::TvStopBits>(std::max(0, StopBitsBox->currentIndex()));
  return choice;
}

// A soak opens ports of its own: on what the boxes name, with the form's
// port closed so the two do not fight over the device.
TSoakTarget TMainWindow::SoakTarget() const {
  TSoakTarget target;
  if (Form->PelComm321->IsOpen()) {
    target.Why = "close the port first: a soak opens the device itself";
    return target;
  }
  target.Line = LineChoice();
  if (const QString why = ParseRate(RateBox->currentText()).Why; !why.isEmpty()) {
    target.Why = why;
    return target;
  }
  if (!ports::DeviceNameFits(target.Line.Device)) {
    target.Why = QString::fromStdString(ports::DeviceNameTooLong(target.Line.Device.size()));
    return target;
  }
  const TDeviceName name = TNameResolver(Root, &PortList).Resolve(target.Line.Device);
  if (!name.Named()) {
    target.Why = QString::fromStdString(name.Error).section('\n', 0, 0);
    return target;
  }
  target.Device = name.Device;
  return target;
}

bool TMainWindow::Apply() {
  if (const QString why = PutOnComponent(); !why.isEmpty()) {
    // Refused here, before the line is touched, and not kept.
    Parts.State = "not opened: " + why;
    Parts.Note.clear();
    Show();
    return false;
  }
  Parts.Device = Describe();
  Parts.Line = LineText();
  Parts.Runs.clear();
  Keep();
  return true;
}

void TMainWindow::Keep() {
  Settings->setValue("device", ChosenDevice());
  Settings->setValue("rate", RateBox->currentText());
  Settings->setValue("parity", ParityBox->currentText());
  Settings->setValue("data_bits", DataBitsBox->currentText());
  Settings->setValue("stop_bits", StopBitsBox->currentText());
  Settings->sync();
  if (Settings->status() != QSettings::NoError && !SaidNotKept) {
    SaidNotKept = true;
    Parts.Note = "your choices will not be kept: " + Settings->fileName() + " could not be written";
  }
}

// "COM1 → /dev/pts/16, the virtual reader": the name chosen, where the
// component's open goes with it, and what is there.
QString TMainWindow::Describe() const {
  const TLineChoice choice = LineChoice();
  if (!ports::DeviceNameFits(choice.Device)) return QString::fromStdString(ports::DeviceNameTooLong(choice.Device.size()));
  const QString given = Shown(choice.Device);
  TNameResolver resolver(Root, &PortList);
  const TDeviceName name = resolver.Resolve(choice.Device);
  if (!name.Named()) return given + " → " + QString::fromStdString(name.Error).section('\n', 0, 0);
  const std::string target = Form->PelComm321->DeviceToOpen();
  if (target.empty()) return given + " → no device: PELCOMM_COM1 is set but empty";
  // COM1's device is the component's to say; a name's port is found in the
  // list's tree (a fixture's by-id links are not the machine's).
  std::optional<ports::TPort> port = resolver.PortOf(name);
  if (!port && name.Device.empty()) port = ports::FindPort(PortList, target, Root);
  if (port) {
    QString text = given;
    if (port->Path != choice.Device) text += " → " + Shown(port->Path);
    return text + ", " + QString::fromStdString(ports::Description(*port));
  }
  QString text = given;
  if (target != choice.Device) text += " → " + Shown(target);
  if (const QString behind = WhatIsBehind(target); !behind.isEmpty()) text += ", " + behind;
  return text;
}

// A pseudo-terminal is no listed port: what is behind it is the program
// holding its other side.
QString TMainWindow::WhatIsBehind(const std::string& Device) const {
  if (!Device.starts_with("/dev/pts/")) return {};
  if (PtyCache.first == Device) return PtyCache.second;
  const std::vector<ports::THolder> peers = ports::PtyPeersOf(Device);
  QString text = "a pseudo-terminal";
  if (!peers.empty()) {
    if (peers.front().Command == VirtualReader)
      text = "the virtual reader";
    else
      text += " of " + QString::fromStdString(ports::HeldText(peers)).mid(QStringLiteral("held by ").size());
  }
  PtyCache = {Device, text};
  return text;
}

QString TMainWindow::LineText() const {
  const QString text = QString::fromStdString(LineChoice().Text(RunsAt ? &*RunsAt : nullptr));
  // A rate that cannot be used is no rate: the open will say why.
  if (!RunsAt && !ParseRate(RateBox->currentText()).Rate) return "? " + text.section(' ', 1);
  return text;
}

void TMainWindow::Show() { Status->Show(Parts); }
