#include "window/MainWindow.h"

#include <QComboBox>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

#include "ports/LineRate.h"
#include "run/DeviceName.h"
#include "run/Outcome.h"
#include "window/Unit1.h"

namespace {

const unsigned ExtraRates[] = {57600, 115200, 230400, 460800, 921600};
const QString Com1 = QStringLiteral("COM1");
const QString Other = QStringLiteral("other…");

QComboBox* Choice(QWidget* parent, const QString& name, const QStringList& items, int index) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->addItems(items);
  box->setCurrentIndex(index);
  return box;
}

}  // namespace

TMainWindow::TMainWindow(const QString& SettingsFile, const ports::TRoot& Root, QWidget* Parent)
    : QWidget(Parent), Root(Root) {
  Settings = SettingsFile.isEmpty() ? std::make_unique<QSettings>("cardprobe", "cardprobe")
                                    : std::make_unique<QSettings>(SettingsFile, QSettings::IniFormat);
  setWindowTitle("Form1");

  DeviceBox = new QComboBox(this);
  DeviceBox->setObjectName("DeviceBox");
  DeviceBox->setEditable(true);
  DeviceBox->setInsertPolicy(QComboBox::NoInsert);
  DeviceBox->setMinimumContentsLength(40);
  DeviceBox->lineEdit()->setPlaceholderText("a device path, rfc2217://HOST:PORT or socket://HOST:PORT");

  QStringList rates;
  for (unsigned r : pelcomm::BaudRates) rates << QString::number(r);
  for (unsigned r : ExtraRates) rates << QString::number(r);
  std::sort(rates.begin(), rates.end(), [](const QString& a, const QString& b) { return a.toUInt() < b.toUInt(); });
  RateBox = Choice(this, "RateBox", rates, static_cast<int>(rates.indexOf("9600")));
  RateBox->setEditable(true);
  RateBox->setInsertPolicy(QComboBox::NoInsert);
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

  Form = new TForm1(this);
  Form->setFixedSize(Form->size());
  Status = new QLabel(this);
  Status->setObjectName("Status");
  Status->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* column = new QVBoxLayout(this);
  column->addLayout(top);
  column->addWidget(Form);
  column->addWidget(Status);

  // What was chosen last time; the seed's COM1 at 9600 8N1 when nothing was.
  const QString device = Settings->value("device").toString();
  RefreshPorts();
  DeviceBox->setEditText(device.isEmpty() ? Com1 : device);
  if (Settings->contains("rate")) RateBox->setEditText(Settings->value("rate").toString());
  ParityBox->setCurrentIndex(ParityBox->findText(Settings->value("parity", "none").toString()));
  DataBitsBox->setCurrentIndex(DataBitsBox->findText(Settings->value("data_bits", "8").toString()));
  StopBitsBox->setCurrentIndex(StopBitsBox->findText(Settings->value("stop_bits", "1").toString()));
  // A stored value this build does not know: the seed's.
  if (ParityBox->currentIndex() < 0) ParityBox->setCurrentIndex(0);
  if (DataBitsBox->currentIndex() < 0) DataBitsBox->setCurrentIndex(4);
  if (StopBitsBox->currentIndex() < 0) StopBitsBox->setCurrentIndex(0);

  connect(DeviceBox, &QComboBox::activated, this, [this](int index) {
    if (DeviceBox->itemText(index) == Other) {
      DeviceBox->setEditText(QString());
      DeviceBox->lineEdit()->setFocus();
    } else if (DeviceBox->itemData(index).isValid()) {
      DeviceBox->setEditText(DeviceBox->itemData(index).toString());
    }
  });

  Form->BeforeOpen = [this] { Apply(); };
  Form->AfterOpen = [this](bool Opened, const pelcomm::ECommsError* Error) {
    QString why;
    if (Error) {
      QString message = QString::fromStdString(Error->what()).trimmed();
      if (message.endsWith('.')) message.chop(1);
      why = message + ": " + QString::fromStdString(OpenFailureText(*Error));
    }
    else if (!Opened)
      why = QString(pelcomm::MsgErrorOpening) + ": no descriptor to spare for the port's stop signal";
    if (why.isEmpty()) {
      const unsigned asked = Form->PelComm321->BitsPerSecond ? Form->PelComm321->BitsPerSecond
                                                             : pelcomm::RateOf(Form->PelComm321->BaudRate);
      const unsigned runs = Form->PelComm321->ActualBaudRate();
      // The tty reads back a rate the adapter cannot make as if it could.
      const ports::TLineRate line = ports::LineRateOf(Form->PelComm321->DeviceToOpen(), runs, this->Root.Sys());
      if (!line.Note.empty()) {
        RunsAt = line;
        ShowStatus("open, but " + QString::fromStdString(line.Note));
        return;
      }
      ShowStatus(runs == asked ? "open"
                               : QString("open, but the driver runs it at %1 bits per second, not %2").arg(runs).arg(asked));
      return;
    }
    ShowStatus(why);
    Form->Memo1->appendPlainText(why);
    // The box the seed shows for a raised error, for a false return too.
    if (!Error) throw pelcomm::ECommsError(pelcomm::MsgErrorOpening);
  };
  Form->AfterClose = [this] {
    RunsAt.reset();
    ShowStatus("closed");
  };
  // The form has no use for a hang-up; the status line says it.
  Form->PelComm321->OnRequestHangup = [this](pelcomm::TObject*) { ShowStatus("the line was lost; close, then open"); };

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

  Apply();
  ShowStatus("closed");
  move(199, 114);
}

TMainWindow::~TMainWindow() = default;

QString TMainWindow::ChosenDevice() const {
  const QString text = DeviceBox->currentText().trimmed();
  if (text == Com1 || text == Other) return {};
  return text;
}

void TMainWindow::RefreshPorts() {
  PortList = ports::ListPorts(Root);
  const QString typed = DeviceBox->currentText();
  DeviceBox->clear();
  DeviceBox->addItem(Com1 + " (PELCOMM_COM1, else /dev/ttyS0)", Com1);
  for (const ports::TPort& p : PortList) {
    QString path = QString::fromStdString(p.ById.empty() ? p.Path : p.ById.front());
    QString label = QString::fromStdString(p.Path + "  " + ports::Description(p));
    if (!p.Holders.empty()) label += " — busy";
    if (!p.Access.Allowed) label += " — no permission";
    DeviceBox->addItem(label, path);
  }
  DeviceBox->addItem(Other);
  DeviceBox->setEditText(typed);
}

// The form's component gets them just before "open", like the seed's own
// settings: a change while open counts from the next open.
void TMainWindow::Apply() {
  pelcomm::TPelComm32& port = *Form->PelComm321;
  const QString device = ChosenDevice();
  const TLineChoice choice = LineChoice();
  const TDeviceName name = TNameResolver(Root, &PortList).Resolve(choice.Device);
  // A name that stands for no device goes to the open as it is, which
  // says so, in the box and beside it.
  choice.ApplyTo(port, name.Named() ? name.Device : name.Given);

  Settings->setValue("device", device);
  Settings->setValue("rate", RateBox->currentText());
  Settings->setValue("parity", ParityBox->currentText());
  Settings->setValue("data_bits", DataBitsBox->currentText());
  Settings->setValue("stop_bits", StopBitsBox->currentText());
  Settings->sync();
}

TLineChoice TMainWindow::LineChoice() const {
  TLineChoice choice;
  const QString device = ChosenDevice();
  choice.Device = device.isEmpty() ? Com1.toStdString() : device.toStdString();
  choice.SetRate(RateBox->currentText().toUInt());
  choice.Parity = static_cast<pelcomm::TvParity>(std::max(0, ParityBox->currentIndex()));
  choice.DataBits = static_cast<pelcomm::TvDataBits>(std::max(0, DataBitsBox->currentIndex()));
  choice.StopBits = static_cast<pelcomm::TvStopBits>(std::max(0, StopBitsBox->currentIndex()));
  return choice;
}

QString TMainWindow::Describe() const {
  const QString device = ChosenDevice();
  if (device.isEmpty()) return Com1;
  TNameResolver resolver(Root, &PortList);
  if (const auto port = resolver.PortOf(resolver.Resolve(device.toStdString())))
    return device + " (" + QString::fromStdString(ports::Description(*port)) + ")";
  return device;
}

QString TMainWindow::LineText() const {
  return QString::fromStdString(LineChoice().Text(RunsAt ? &*RunsAt : nullptr));
}

void TMainWindow::ShowStatus(const QString& State) {
  Status->setText(Describe() + " — " + LineText() + " — " + State);
}
