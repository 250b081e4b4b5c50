// The plain loop every receive figure is a ratio to: poll and read with a
// 64 KiB buffer on the slave opened as the component opens it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "Probe.h"
#include "RxRun.h"
#include "os/SerialDevice.h"

namespace bench {

TRxRun RxPlain(const TFeed& feed, bool parmrk) {
  TPty pty;
  int fd = OpenSlaveLikeComponent(pty.SlavePath(), parmrk, false);
  std::vector<std::uint8_t> buffer(64 * 1024), plain(64 * 1024);
  TStreamCheck check;
  TUnescape unescape;
  std::uint64_t got = 0;
  TFedRun run(pty.Master(), feed, {static_cast<pid_t>(::gettid())});
  const double cap = run.CapS();
  double last = 0;
  while (got < feed.Total && (last = NowS()) < cap) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) throw std::runtime_error("raw receive stalled");
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) throw std::runtime_error("raw read failed");
    const std::uint8_t* data = buffer.data();
    std::size_t count = static_cast<std::size_t>(n);
    if (parmrk) {
      count = unescape.Feed(data, count, plain.data());
      data = plain.data();
    }
    if (!check.Feed(data, count)) throw std::runtime_error("raw reader got a wrong byte");
    got += count;
  }
  last = NowS();
  run.End();
  pelcomm::os::CloseCommDevice(fd);
  return run.Figures(got, last);
}

}  // namespace bench
