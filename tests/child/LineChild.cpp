// A program of its own around one port, driven line by line, for what a
// test cannot show in its own process: a trace or standard error that
// would stop or kill the program, and allocations that fail.
//
//   pelcomm_line_child [--trace FILE] PATH
//
// PATH is the component's device. SIGPIPE is left as the system gives it,
// as in a program that never thought of it. Commands on standard input,
// one a line; each is answered with one line on standard output:
//   open              "open", or "error: <message>"
//   send HEX          "sent" or "send failed"
//   close             "closed"
//   fail workers      "armed": from now on every allocation fails in the
//                     component's workers
//   close failing     "closed, N refused": ClosePort with every allocation
//                     of this thread refused
//   destroy failing   "destroyed, N refused": the component destroyed (the
//                     port open or not) with every allocation of this thread
//                     refused; a fresh one takes its place
//   send failing HEX  "sent, N refused" or "send failed, N refused"
//   disarm            "disarmed, N refused"
// Besides, "data HEX" for every block received and "hangup" for every
// hang-up request. The program ends with its input, closing the port.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <memory>
#include <string>

#include "FailingAllocator.h"
#include "PelComm32.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char b = static_cast<const unsigned char*>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class TLineChild {
 public:
  TLineChild(std::string device, std::string trace) : Device(std::move(device)), Trace(std::move(trace)) { Fresh(); }

  void Command(const std::string& line) {
    if (line == "open") return Open();
    if (line.rfind("send failing ", 0) == 0) return SendFailing(Unhex(line.substr(13)));
    if (line.rfind("send ", 0) == 0) return Say(Send(Unhex(line.substr(5))) ? "sent" : "send failed");
    if (line == "close") {
      Comm->ClosePort();
      return Say("closed");
    }
    if (line == "fail workers") {
      faults::FailInWorkers();
      return Say("armed");
    }
    if (line == "close failing") {
      faults::FailInThisThread();
      Comm->ClosePort();
      unsigned long refused = faults::Disarm();
      return Say("closed, " + std::to_string(refused) + " refused");
    }
    if (line == "destroy failing") {
      faults::FailInThisThread();
      Comm.reset();
      unsigned long refused = faults::Disarm();
      Fresh();
      return Say("destroyed, " + std::to_string(refused) + " refused");
    }
    if (line == "disarm") return Say("disarmed, " + std::to_string(faults::Disarm()) + " refused");
    Say("error: unknown command " + line);
  }

  void Close() { Comm->ClosePort(); }

 private:
  void Fresh() {
    Comm = std::make_unique<pelcomm::TPelComm32>();
    Comm->Device = Device;
    Comm->BaudRate = pelcomm::TvBaudRate::___9600;
    Comm->DataBits = pelcomm::TvDataBits::_8;
    Comm->OnReceiveData = [](const void* buffer, std::uint16_t length) { Say("data " + Hex(buffer, length)); };
    Comm->OnRequestHangup = [](QObject*) { Say("hangup"); };
    // After construction, which switches the trace off.
    if (!Trace.empty()) pelcomm::SetTraceFile(Trace);
  }

  void Open() {
    try {
      Say(Comm->OpenPort() ? "open" : "error: OpenPort returned False");
    } catch (const pelcomm::ECommsError& e) {
      Say(std::string("error: ") + e.what());
    }
  }

  bool Send(const std::string& bytes) {
    return Comm->SendData(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  }

  void SendFailing(const std::string& bytes) {
    faults::FailInThisThread();
    bool sent = Send(bytes);
    unsigned long refused = faults::Disarm();
    Say(std::string(sent ? "sent" : "send failed") + ", " + std::to_string(refused) + " refused");
  }

  std::string Device;
  std::string Trace;
  std::unique_ptr<pelcomm::TPelComm32> Comm;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  std::string trace;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--trace") {
    trace = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    Say("error: usage");
    return 2;
  }
  const std::string device = argv[i];
  QCoreApplication app(argc, argv);
  TLineChild child(device, trace);

  std::string pending;
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      child.Command(line);
    }
  });
  app.exec();
  child.Close();
  return 0;
}
