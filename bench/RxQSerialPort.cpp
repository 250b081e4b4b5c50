// The peer a Qt program would pick: QSerialPort on the GUI thread, readAll
// on every readyRead.
#include "RxRun.h"

#ifdef HAVE_QSERIALPORT
#include <unistd.h>

#include <QSerialPort>

#include "Probe.h"

namespace bench {

bool HaveQSerialPort() { return true; }

TRxRun RxQSerialPort(const TFeed& feed) {
  TPty pty;
  QSerialPort port;
  port.setPortName(QString::fromStdString(pty.SlavePath()));
  Require(port.open(QIODevice::ReadOnly), "QSerialPort: " + port.errorString().toStdString());
  port.setBaudRate(QSerialPort::Baud9600);
  port.setDataBits(QSerialPort::Data8);
  port.setParity(QSerialPort::NoParity);
  port.setStopBits(QSerialPort::OneStop);
  port.setFlowControl(QSerialPort::NoFlowControl);
  TPump pump;
  TStreamCheck check;
  std::uint64_t got = 0;
  double last = 0;
  QObject::connect(&port, &QSerialPort::readyRead, [&] {
    QByteArray data = port.readAll();
    check.Feed(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
    got += static_cast<std::uint64_t>(data.size());
    if (got >= feed.Total) {
      last = NowS();
      pump.Wake();
    }
  });
  TCost cost;
  cost.Begin({static_cast<pid_t>(::gettid())});
  TFeeder feeder(pty.Master(), feed.Total, feed.Chunk, feed.GapS);
  feeder.Start();
  PumpUntil(pump, got, feed.Total, check, feeder.StartS() + feed.CapS);
  std::uint64_t bytes = got;
  if (got < feed.Total) last = NowS();
  cost.End();
  feeder.Stop();
  feeder.Join();
  port.close();
  Require(check.Ok(), "QSerialPort delivered a wrong byte near " + std::to_string(check.Position()));
  return Figures(bytes, last, feeder, cost);
}

}  // namespace bench

#else

namespace bench {
bool HaveQSerialPort() { return false; }
TRxRun RxQSerialPort(const TFeed&) { return {}; }
}  // namespace bench

#endif
