// The peer a C program would pick: libserialport, a blocking read of what
// has come (sp_blocking_read_next) with a 64 KiB buffer on this thread.
#include "RxRun.h"

#ifdef HAVE_LIBSERIALPORT
#include <libserialport.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Probe.h"

namespace bench {

bool HaveLibSerialPort() { return true; }

namespace {

// The library finds a port's details under /sys/class/tty/NAME for a name
// /dev/NAME, and a pseudo-terminal has none there. A symbolic link to the
// slave, named so that the same relative path leads to it from /dev and
// from /sys/class/tty, satisfies that and opens the slave.
class TLinkedName {
 public:
  explicit TLinkedName(const std::string& slave) {
    char dir[] = "/tmp/pelcomm-bench-XXXXXX";
    Require(::mkdtemp(dir) != nullptr, "no temporary directory");
    Dir = dir;
    Link = Dir + "/port";
    Require(::symlink(slave.c_str(), Link.c_str()) == 0, "cannot link " + slave);
  }
  ~TLinkedName() {
    ::unlink(Link.c_str());
    ::rmdir(Dir.c_str());
  }
  std::string Name() const { return "/dev/../../.." + Link; }

 private:
  std::string Dir, Link;
};

void Check(sp_return r, const char* what) {
  if (r != SP_OK) {
    char* message = sp_last_error_message();
    std::string text = std::string("libserialport ") + what + ": " + (message ? message : "failed");
    sp_free_error_message(message);
    throw std::runtime_error(text);
  }
}

}  // namespace

TRxRun RxLibSerialPort(const TFeed& feed) {
  TPty pty;
  TLinkedName name(pty.SlavePath());
  sp_port* port = nullptr;
  Check(sp_get_port_by_name(name.Name().c_str(), &port), "port");
  struct TFree {
    sp_port* Port;
    ~TFree() {
      sp_close(Port);
      sp_free_port(Port);
    }
  } release{port};
  Check(sp_open(port, SP_MODE_READ), "open");
  Check(sp_set_baudrate(port, 9600), "rate");
  Check(sp_set_bits(port, 8), "bits");
  Check(sp_set_parity(port, SP_PARITY_NONE), "parity");
  Check(sp_set_stopbits(port, 1), "stop bits");
  Check(sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE), "flow control");
  std::vector<std::uint8_t> buffer(64 * 1024);
  TStreamCheck check;
  std::uint64_t got = 0;
  TFedRun run(pty.Master(), feed, {static_cast<pid_t>(::gettid())});
  const double cap = run.CapS();
  double last = 0;
  while (got < feed.Total && (last = NowS()) < cap) {
    int n = sp_blocking_read_next(port, buffer.data(), buffer.size(), 5000);
    if (n <= 0) throw std::runtime_error("libserialport read stalled or failed");
    if (!check.Feed(buffer.data(), static_cast<std::size_t>(n)))
      throw std::runtime_error("libserialport reader got a wrong byte");
    got += static_cast<std::uint64_t>(n);
  }
  last = NowS();
  run.End();
  return run.Figures(got, last);
}

}  // namespace bench

#else

namespace bench {
bool HaveLibSerialPort() { return false; }
TRxRun RxLibSerialPort(const TFeed&) { return {}; }
}  // namespace bench

#endif
