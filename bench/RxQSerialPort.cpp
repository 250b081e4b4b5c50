// The peer a Qt program would pick: QSerialPort on the GUI thread, readAll
// on every readyRead.
#include "RxRun.h"

#ifdef HAVE_QSERIALPORT
#include <unistd.h>

#include <QSerialPort>

#include "Probe.h"

namespace bench {

// Receives the feed through signals: the event loop reports readiness, the slot drains the port,
// checks the bytes and wakes the pump at the total. The slot and the pump share the counters on
// one thread, so no lock is used.
bool HaveQSerialPort() { return true; }

TRxRun RxQSerialPort(const TFeed& feed) {
  TPty pty;
  QSerialPort port;
  port.setPortName(QString::fromStdString(pty.SlavePath()));
  Require(port.open(QIODevice::ReadOnly), "QSerialPort: " + port.errorString().toStdString());
  // The rate does not pace a pseudo-terminal, so it sets no limit on the figure.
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
    // The result is not acted on here; the verdict is read after the port is closed.
    check.Feed(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()));
    got += static_cast<std::uint64_t>(data.size());
    if (got >= feed.Total) {
      last = NowS();
      pump.Wake();
    }
  });
  TFedRun run(pty.Master(), feed, {static_cast<pid_t>(::gettid())});
  std::uint64_t bytes = run.Pump(pump, got, check, last);
  run.End();
  port.close();
  Require(check.Ok(), "QSerialPort delivered a wrong byte near " + std::to_string(check.Position()));
  return run.Figures(bytes, last);
}

}  // namespace bench

#else

namespace bench {
// Stands in when the module is not built in, so callers still link; the run is then empty.
bool HaveQSerialPort() { return false; }
TRxRun RxQSerialPort(const TFeed&) { return {}; }
}  // namespace bench

#endif
