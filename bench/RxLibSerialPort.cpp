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
#include "RxMany.h"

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

// One port opened as a user of the library opens it, read on one thread.
class TSpReader final : public TPortReader {
 public:
  explicit TSpReader(const std::string& slave) : Name(slave) {
    Check(sp_get_port_by_name(Name.Name().c_str(), &Port), "port");
    Check(sp_open(Port, SP_MODE_READ), "open");
    Check(sp_set_baudrate(Port, 9600), "rate");
    Check(sp_set_bits(Port, 8), "bits");
    Check(sp_set_parity(Port, SP_PARITY_NONE), "parity");
    Check(sp_set_stopbits(Port, 1), "stop bits");
    Check(sp_set_flowcontrol(Port, SP_FLOWCONTROL_NONE), "flow control");
  }
  ~TSpReader() override {
    if (!Port) return;
    sp_close(Port);
    sp_free_port(Port);
  }
  std::uint64_t Read(std::uint64_t total, double capS) override {
    std::vector<std::uint8_t> buffer(64 * 1024);
    TStreamCheck check;
    std::uint64_t got = 0;
    while (got < total && NowS() < capS) {
      int n = sp_blocking_read_next(Port, buffer.data(), buffer.size(), 5000);
      if (n <= 0) throw std::runtime_error("libserialport read stalled or failed");
      if (!check.Feed(buffer.data(), static_cast<std::size_t>(n)))
        throw std::runtime_error("libserialport reader got a wrong byte");
      got += static_cast<std::uint64_t>(n);
    }
    return got;
  }

 private:
  TLinkedName Name;
  sp_port* Port = nullptr;
};

}  // namespace

TRxRun RxLibSerialPort(const TFeed& feed) {
  TPty pty;
  TSpReader reader(pty.SlavePath());
  TFedRun run(pty.Master(), feed, {static_cast<pid_t>(::gettid())});
  std::uint64_t got = reader.Read(feed.Total, run.CapS());
  double last = NowS();
  run.End();
  return run.Figures(got, last);
}

TManyRun ManyLibSerialPort(const TManyFeed& feed) {
  return ManyThreads(feed, [](const std::string& slave) { return std::make_unique<TSpReader>(slave); });
}

}  // namespace bench

#else

#include "RxMany.h"

namespace bench {
bool HaveLibSerialPort() { return false; }
TRxRun RxLibSerialPort(const TFeed&) { return {}; }
TManyRun ManyLibSerialPort(const TManyFeed&) { return {}; }
}  // namespace bench

#endif
