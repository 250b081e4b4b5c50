/*
 * Runs one parsed command line without a window and returns its exit status. RunHeadless hands
 * help, version, list and fleet runs to their own functions and gives the rest to a THeadlessRun.
 * Its Run() blocks the stop signals, opens the transcript and the port, sends the bytes or starts
 * monitoring, and waits in one event loop. Port callbacks feed the Dialogue, whose events reach
 * OnEvent to be printed, stored and counted. What ends the wait is noted in Reply, StopSignal,
 * HungUp or OutputClosed, and Run() reads these afterwards to choose the verdict that Finish
 * prints.
 */
#include "Headless.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "CardCommands.h"
#include "Dialogue.h"
#include "Fleet.h"
#include "ListCommand.h"
#include "TraceSetting.h"
#include "Transcript.h"
#include "ports/LineRate.h"
#include "ports/Selector.h"

namespace {

// The signals that end a run cleanly: the port is closed and the line given
// back before the program goes.
const int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "9600 8N1", as people write a line's settings, with the rate the line
// really runs at.
std::string LineText(const TCommandLine& Line, const ports::TLineRate& Rate) {
  // Indexed by the enums' ordinals, so the order must follow TvParity and TvStopBits; ParityNames
  // in the command line code has the same order. Parity ordinal 2 gives E, stop bits ordinal 1
  // gives 1.5.
  static const char parity[] = "NOEMS";
  static const char* const stop[] = {"1", "1.5", "2"};
  const unsigned asked = Line.BitsPerSecond ? Line.BitsPerSecond : pelcomm::RateOf(Line.BaudRate);
  const std::string rate = Rate.Note.empty() ? std::to_string(asked)
                                             : "about " + std::to_string(static_cast<unsigned>(Rate.Runs));
  return rate + ' ' + std::to_string(pelcomm::ByteSizeOf(Line.DataBits)) +
         parity[static_cast<unsigned>(Line.Parity)] + stop[static_cast<unsigned>(Line.StopBits)];
}

std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// One run on one device. It keeps a reference to the command line, which must outlive it, and Port
// is declared before Dialogue because Dialogue is built on it.
class THeadlessRun {
 public:
  explicit THeadlessRun(const TCommandLine& Line) : Line(Line), Dialogue(Port) {}
  ~THeadlessRun() {
    // The notifier watches SignalFd, so it goes before the descriptor is closed; left to the
    // member destructors it would outlast the close.
    SignalNotifier.reset();
    if (SignalFd >= 0) ::close(SignalFd);
  }
  THeadlessRun(const THeadlessRun&) = delete;
  THeadlessRun& operator=(const THeadlessRun&) = delete;

  int Run();

 private:
  bool Exchange() const { return Line.Command != ECommand::Monitor; }
  std::string Device() const;
  bool WatchSignals();
  void Print(const std::string& text);
  void OnEvent(const TEvent& Event);
  int Finish(const std::string& Verdict, const std::string& Error, int Code);
  int OpenFailed(const std::string& Message, const std::string& Reason = {}, int ErrorCode = 0);

  const TCommandLine& Line;
  pelcomm::TPelComm32 Port;
  TDialogue Dialogue;
  std::unique_ptr<TTranscript> Transcript;
  QEventLoop Loop;
  std::unique_ptr<QSocketNotifier> SignalNotifier;
  int SignalFd = -1;

  double SentMs = 0;
  std::optional<TEvent> Reply;
  std::string Resolved;   // the device --device stands for
  std::string LineError;  // the first line-error text seen
  std::size_t Blocks = 0, BytesIn = 0;
  struct {
    std::string Reason;
    int ErrorCode = 0;
  } Failure;  // why the open failed
  int StopSignal = 0;
  bool HungUp = false;
  bool OutputClosed = false;
};

// Names the device for messages and the summary. A failed lookup asks for it before Resolved is
// set, so the name as typed stands in until then.
std::string THeadlessRun::Device() const {
  if (Line.Device) return Resolved.empty() ? *Line.Device : Resolved;
  if (const char* mapped = std::getenv("PELCOMM_COM1")) return mapped;
  return pelcomm::DeviceNameOf(pelcomm::TvCommPort::Com1);
}

// The signals are blocked before the component starts its workers, so they
// all inherit the mask and only the loop here hears of a signal.
bool THeadlessRun::WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : StopSignals) sigaddset(&set, sig);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // A signalfd hears only of signals that are blocked, so the mask comes first; SFD_NONBLOCK keeps
  // a read with nothing waiting from stalling the loop.
  SignalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (SignalFd < 0) return false;
  SignalNotifier = std::make_unique<QSocketNotifier>(SignalFd, QSocketNotifier::Read);
  QObject::connect(SignalNotifier.get(), &QSocketNotifier::activated, [this] {
    signalfd_siginfo info;
    // A second signal does not replace the first, so the verdict and the exit status name the
    // first.
    if (::read(SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !StopSignal) {
      StopSignal = static_cast<int>(info.ssi_signo);
      Loop.quit();
    }
  });
  return true;
}

void THeadlessRun::Print(const std::string& text) {
  if (OutputClosed) return;
  const std::string line = text + '\n';
  // The flush after each line lets a reader on a pipe see the event at once and brings a write
  // error out here rather than at exit.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    // A reader that went away (cardprobe monitor | head) ends a monitor.
    OutputClosed = true;
    // An exchange goes on without its output, since its exit status still tells the result.
    if (!Exchange()) Loop.quit();
  }
}

void THeadlessRun::OnEvent(const TEvent& Event) {
  Print(Line.Json ? JsonLine(Event) : HumanLine(Event));
  if (Transcript) Transcript->Write(Event);
  if (Event.Dir == '>') SentMs = Event.Ms;
  if (Event.Dir == '!') {
    // Only the first error text is kept for the summary. An error does not end the wait, so a
    // reply can still follow it.
    if (LineError.empty()) LineError = Event.Bytes;
    return;
  }
  if (Event.Dir != '<') return;
  ++Blocks;
  BytesIn += Event.Bytes.size();
  // The first block settles an exchange; a later one is still counted but leaves Reply as it is.
  if (Exchange() && !Reply) {
    Reply = Event;
    Loop.quit();
  }
}

// Prints the result and hands Code back unchanged, so callers can return it directly. In the JSON
// summary the status is null both when there was no reply and when the reply carries no status.
int THeadlessRun::Finish(const std::string& Verdict, const std::string& Error, int Code) {
  std::optional<int> status;
  if (Reply) status = StatusOfReply(Reply->Bytes.data(), Reply->Bytes.size());
  if (!Line.Json) {
    Print(Verdict);
    return Code;
  }
  std::string summary = "{\"status\":" + (status ? std::to_string(*status) : std::string("null"));
  summary += ",\"rtt_ms\":" + (Reply ? MsText(Reply->Ms - SentMs) : std::string("null"));
  summary += ",\"bytes\":" + std::to_string(BytesIn);
  summary += ",\"device\":" + JsonString(Device());
  summary += ",\"error\":" + (Error.empty() ? std::string("null") : JsonString(Error));
  if (!Failure.Reason.empty())
    summary += ",\"reason\":" + JsonString(Failure.Reason) + ",\"errno\":" + std::to_string(Failure.ErrorCode);
  summary += ",\"verdict\":" + JsonString(Verdict) + "}";
  Print(summary);
  return Code;
}

int THeadlessRun::OpenFailed(const std::string& Message, const std::string& Reason, int ErrorCode) {
  const std::string why = Reason.empty() ? std::string() : ": " + Reason;
  std::fprintf(stderr, "cardprobe: %s (%s)%s\n", Trimmed(Message).c_str(), Device().c_str(), why.c_str());
  Failure = {Reason, ErrorCode};
  return Finish("the port could not be opened: " + Trimmed(Message) + why, Message, ExitNoPort);
}

int THeadlessRun::Run() {
  if (!WatchSignals()) {
    std::fprintf(stderr, "cardprobe: cannot watch for signals: %s\n", std::strerror(errno));
    return ExitNotSettled;
  }
  // Opened before the port, so a transcript that cannot be opened ends the run with nothing sent.
  if (!OpenNamedTranscript(Line.Transcript, Transcript)) return ExitUsage;
  // A path or URL goes to the component as given; a usb: selector is
  // looked up in the port list first.
  if (Line.Device) {
    if (Line.Device->empty()) return OpenFailed(pelcomm::MsgErrorOpening, "no device named");
    const ports::TResolved device = ports::ResolveOne(
        *Line.Device, ports::IsUsbSelector(*Line.Device) ? ports::ListPorts() : std::vector<ports::TPort>{});
    if (device.Usage) return UsageError(device.Error);
    // The selector was usable but gave no device, so this exits as a port that would not open and
    // not as a usage error.
    if (device.Device.empty()) return OpenFailed(pelcomm::MsgErrorOpening, device.Error, ENODEV);
    Resolved = device.Device;
    Port.Device = Resolved;
  }

  Port.CommPort = pelcomm::TvCommPort::Com1;
  Port.BaudRate = Line.BaudRate;
  Port.BitsPerSecond = Line.BitsPerSecond;
  Port.Parity = Line.Parity;
  Port.DataBits = Line.DataBits;
  Port.StopBits = Line.StopBits;
  Port.ReceDelay = 0;  // the wait for the reply is the loop below, which ends as soon as it is settled
  Port.OnReceiveData = [this](const void* Buffer, std::uint16_t BufferLength) {
    Dialogue.Received(Buffer, BufferLength);
  };
  // The flag is set as well as the quit, because a quit ahead of Loop.exec() has no effect and
  // HungUp is then what keeps the loop from starting.
  Port.OnRequestHangup = [this](pelcomm::TObject*) {
    HungUp = true;
    Loop.quit();
  };
  TraceFromEnvironment();
  // The sink is in place before OpenPort, so no event of the open port goes by unseen.
  Dialogue.AddSink([this](const TEvent& Event) { OnEvent(Event); });

  // A false return is reported as EMFILE, an ECommsError brings its own error code, and any other
  // exception has just its text, which leaves the reason out of the summary.
  try {
    if (!Port.OpenPort())
      return OpenFailed("the port's stop signal could not be made", "no descriptor or memory to spare", EMFILE);
  } catch (const pelcomm::ECommsError& e) {
    return OpenFailed(e.what(), OpenFailureText(e), e.ErrorCode);
  } catch (const std::exception& e) {  // no memory for a worker
    return OpenFailed(e.what());
  }
  const unsigned asked = Line.BitsPerSecond ? Line.BitsPerSecond : pelcomm::RateOf(Line.BaudRate);
  if (Port.ActualBaudRate() != asked)
    std::fprintf(stderr, "cardprobe: the driver runs %s at %u bits per second, not %u\n", Device().c_str(),
                 Port.ActualBaudRate(), asked);

  // The tty reads back the rate asked even where the adapter cannot make it.
  const ports::TLineRate rate = ports::LineRateOf(Device(), asked);
  if (!rate.Note.empty()) std::fprintf(stderr, "cardprobe: %s: %s\n", Device().c_str(), rate.Note.c_str());

  QTimer deadline;
  deadline.setSingleShot(true);
  // A coarse timer, Qt's default, may be about 5 % off, so a 1000 ms wait could end near 950 ms.
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, &Loop, &QEventLoop::quit);
  bool handedOver = true;
  if (Exchange()) {
    // The narrowing loses nothing, as TakeBytes refuses more than 65535 bytes.
    handedOver = Dialogue.Send(Line.Bytes.data(), static_cast<std::uint16_t>(Line.Bytes.size()));
    deadline.start(Line.TimeoutMs);
  } else {
    // On standard error, so the output stays the events; it also tells a
    // script that bytes sent from now on will be seen.
    std::fprintf(stderr, "cardprobe: monitoring %s at %s; %s\n", Device().c_str(), LineText(Line, rate).c_str(),
                 Line.ForMs ? ("ends after " + std::to_string(*Line.ForMs) + " ms").c_str() : "Ctrl+C ends");
    if (Line.ForMs) deadline.start(*Line.ForMs);
  }
  // A quit before the loop runs is lost, so what already ended it inside
  // the send is looked at here.
  const bool over = Reply || StopSignal || HungUp || (OutputClosed && !Exchange());
  // After a failed hand-over there is no reply to wait for, so the loop is skipped.
  if (handedOver && !over) Loop.exec();
  // Taken before the close, so the time ClosePort needs is not counted.
  const double endedMs = Dialogue.Now();
  Port.ClosePort();

  const std::string stopped = StopSignal ? "stopped by " + SignalName(StopSignal) : std::string();
  if (!Exchange()) {
    std::string counts = std::to_string(Blocks) + (Blocks == 1 ? " block, " : " blocks, ") +
                         std::to_string(BytesIn) + (BytesIn == 1 ? " byte" : " bytes");
    // A lost line is looked at first, so it fails a monitor even when a signal came as well. A
    // signal, a closed output and the end of --for all count as settled.
    if (HungUp) return Finish("the line was lost after " + MsText(endedMs) + " ms: " + counts, "the line was lost",
                              ExitNotSettled);
    std::string how = StopSignal ? stopped : OutputClosed ? "output closed" : "ended";
    return Finish(how + " after " + MsText(endedMs) + " ms: " + counts, LineError, ExitSettled);
  }

  if (!handedOver)
    return Finish("the bytes could not be handed to the port", "the bytes could not be handed to the port",
                  ExitNotSettled);
  // A reply that did arrive is judged even if a signal or hang-up came with it. Without one, a
  // signal outranks a lost line and both outrank the timeout. SIGINT is 2, so it exits with 130.
  if (!Reply) {
    if (StopSignal) return Finish(stopped + " before a reply", stopped, 128 + StopSignal);
    if (HungUp) return Finish("the line was lost before a reply", "the line was lost", ExitNotSettled);
    return Finish("no reply within " + std::to_string(Line.TimeoutMs) + " ms", LineError, ExitNotSettled);
  }
  const std::string after = " after " + MsText(Reply->Ms - SentMs) + " ms";
  const std::optional<int> status = StatusOfReply(Reply->Bytes.data(), Reply->Bytes.size());
  // Bytes came back, but an exchange succeeds only on a status, so plain data exits as not
  // settled.
  if (!status) {
    const std::size_t n = Reply->Bytes.size();
    return Finish("reply of " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + ", no status" + after, LineError,
                  ExitNotSettled);
  }
  std::string verdict = "status " + std::to_string(*status) + after;
  // Expect is optional, so an expected 0 differs from none given: with --expect 0 a status of 2
  // fails and the verdict ends in "expected 0".
  if (Line.Expect && *Line.Expect != *status) {
    verdict += ", expected " + std::to_string(*Line.Expect);
    return Finish(verdict, LineError, ExitNotSettled);
  }
  return Finish(verdict, LineError, ExitSettled);
}

}  // namespace

int UsageError(const std::string& Message) {
  std::fprintf(stderr, "cardprobe: %s\nTry 'cardprobe --help'.\n", Message.c_str());
  return ExitUsage;
}

int RunHeadless(int& argc, char** argv, const TCommandLine& Line) {
  // The loop, timer and notifier of a run need the application object, so it is built first and,
  // as the earlier local, destroyed last. It keeps a reference to argc, which is why argc comes in
  // by reference.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("cardprobe");
  QCoreApplication::setApplicationVersion(CARDPROBE_VERSION);
  if (Line.Command == ECommand::Help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (Line.Command == ECommand::Version) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  if (Line.Command == ECommand::List) return RunList(Line.Json);
  if (Line.Fleet()) return RunFleet(Line);
  THeadlessRun run(Line);
  return run.Run();
}
