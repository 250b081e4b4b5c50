// The peer a C++ program would pick: Boost.Asio, async_read_some of up to
// 64 KiB on a stream descriptor, its io_context run on this thread.
#include "RxRun.h"

#ifdef HAVE_ASIO
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Probe.h"

namespace bench {

// Chains one asynchronous read after another until the feed's total or the time cap is reached,
// checking the bytes as they come. A five-second timer beside each read turns silence into an
// error. Failures are kept as text while the loop runs and thrown after the run has ended.
bool HaveAsio() { return true; }

TRxRun RxAsio(const TFeed& feed) {
  TPty pty;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::posix::stream_descriptor port(io, OpenSlaveLikeComponent(pty.SlavePath(), false, false));
  asio::steady_timer stall(io);
  std::vector<std::uint8_t> buffer(64 * 1024);
  TStreamCheck check;
  std::uint64_t got = 0;
  std::string failure;
  double cap = 0, last = 0;
  // Refers to itself by reference to start the next read, so it must outlive io.run().
  std::function<void()> arm = [&] {
    if (got >= feed.Total || (last = NowS()) >= cap) {
      io.stop();
      return;
    }
    stall.expires_after(std::chrono::seconds(5));
    stall.async_wait([&](const boost::system::error_code& e) {
      // A cancelled wait arrives with an error and leaves the port alone; real expiry aborts the
      // read, whose handler then records the failure.
      if (!e) port.cancel();
    });
    port.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& e, std::size_t n) {
      stall.cancel();
      if (e || n == 0) {
        failure = "Boost.Asio read stalled or failed: " + e.message();
        io.stop();
        return;
      }
      if (!check.Feed(buffer.data(), n)) {
        failure = "Boost.Asio reader got a wrong byte";
        io.stop();
        return;
      }
      got += n;
      arm();
    });
  };
  TFedRun run(pty.Master(), feed, {static_cast<pid_t>(::gettid())});
  // Must be set before the first arm(), which would stop at once against a cap of 0.
  cap = run.CapS();
  arm();
  io.run();
  last = NowS();
  run.End();
  if (!failure.empty()) throw std::runtime_error(failure);
  return run.Figures(got, last);
}

}  // namespace bench

#else

namespace bench {
bool HaveAsio() { return false; }
TRxRun RxAsio(const TFeed&) { return {}; }
}  // namespace bench

#endif
