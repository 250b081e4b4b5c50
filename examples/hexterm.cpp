// hexterm: opens the serial device named on the command line, prints every
// block that arrives in hex, and sends each line typed on standard input
// (with its line end). Ends a second after the end of input, so the last
// reply is shown, or at once when the line is lost.
//
//   hexterm DEVICE [RATE]      e.g. hexterm /dev/ttyUSB0 115200 (any rate the driver takes)
#include <PelComm32.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Any rate the driver takes, in bits per second.
bool RateFrom(const char* text, std::uint32_t& rate) {
  char* end = nullptr;
  errno = 0;
  unsigned long wanted = std::strtoul(text, &end, 10);
  if (errno || end == text || *end || wanted == 0 || wanted > UINT32_MAX) return false;
  rate = static_cast<std::uint32_t>(wanted);
  return true;
}

void PrintHex(const void* buffer, std::uint16_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  for (std::uint16_t i = 0; i < length; ++i) std::printf("%s%02X", i ? " " : "", bytes[i]);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DEVICE [RATE]\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);

  pelcomm::TPelComm32 comm;
  comm.Device = argv[1];
  comm.BaudRate = pelcomm::TvBaudRate::___9600;
  if (argc == 3 && !RateFrom(argv[2], comm.BitsPerSecond)) {
    std::fprintf(stderr, "hexterm: no such rate: %s\n", argv[2]);
    return 2;
  }
  comm.DataBits = pelcomm::TvDataBits::_8;
  comm.OnReceiveData = PrintHex;  // runs on this thread, from the event loop
  comm.OnRequestHangup = [&](QObject*) {
    std::fprintf(stderr, "hexterm: the line is lost\n");
    app.exit(1);
  };

  try {
    if (!comm.OpenPort()) {
      std::fprintf(stderr, "hexterm: cannot open %s\n", argv[1]);
      return 1;
    }
  } catch (const pelcomm::ECommsError& e) {
    std::fprintf(stderr, "hexterm: %s: %s: %s\n", argv[1], e.what(), e.Reason.c_str());
    return 1;
  }
  if (comm.ActualBaudRate() != (comm.BitsPerSecond ? comm.BitsPerSecond : 9600))
    std::fprintf(stderr, "hexterm: the driver runs the line at %u bits per second\n", comm.ActualBaudRate());

  // Standard input through the event loop, so blocks keep arriving while
  // nothing is typed.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[512];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      QTimer::singleShot(1000, &app, &QCoreApplication::quit);
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      // One send takes at most 65535 bytes.
      for (std::size_t at = 0; at < line.size(); at += 65535) {
        std::size_t count = std::min<std::size_t>(line.size() - at, 65535);
        if (!comm.SendData(line.data() + at, static_cast<std::uint16_t>(count)))
          std::fprintf(stderr, "hexterm: could not send\n");
      }
    }
  });

  int status = app.exec();
  comm.ClosePort();
  return status;
}
