/*
 * Helpers the benchmarks share: percentile figures, a nested Qt event loop with a deadline, the
 * port's settings and a check that throws. A benchmark waits in TPump::Until while handlers run by
 * that loop call Wake to have the condition tested again.
 */
#include "Common.h"

#include <QTimer>
#include <cmath>
#include <stdexcept>

#include "Probe.h"

namespace bench {

std::FILE* Log = stderr;
std::vector<std::string> ReaderFilter;
std::vector<std::string> FeedFilter;

double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

void SetMedianAndTail(TReport& r, const std::string& key, const std::vector<double>& samples) {
  r.Set(key + "_p50", Percentile(samples, 0.5));
  r.Set(key + "_p99", Percentile(samples, 0.99));
}

bool TPump::Until(const std::function<bool()>& done, double timeoutS) {
  double end = NowS() + timeoutS;
  // A Wake before the condition holds only starts another round with the time left.
  while (!done()) {
    double left = end - NowS();
    if (left <= 0) return false;
    QEventLoop loop;
    Current = &loop;
    // Rounding up keeps a remainder such as 0.4 ms from becoming a 0 ms timer, which would spin
    // until the deadline.
    QTimer::singleShot(static_cast<int>(std::ceil(left * 1000)), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    Current = nullptr;
  }
  return true;
}

void TPump::For(double seconds) {
  Until([] { return false; }, seconds);
}

void TPump::Wake() {
  if (Current) Current->quit();
}

void PrepareComponent(pelcomm::TPelComm32& port) {
  port.CommPort = pelcomm::TvCommPort::Com1;
  port.BaudRate = pelcomm::TvBaudRate::___9600;
  port.DataBits = pelcomm::TvDataBits::_8;
  port.Parity = pelcomm::TvParity::None;
  port.StopBits = pelcomm::TvStopBits::_1;
}

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

pid_t WorkerTid(const char* name) {
  auto tasks = SampleTasks({name});
  return tasks.empty() ? 0 : tasks.front().Tid;
}

}  // namespace bench
