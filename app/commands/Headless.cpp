#include "commands/Headless.h"

#include <signal.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/Fleet.h"
#include "commands/ListCommand.h"
#include "commands/StopSignals.h"
#include "ports/LineRate.h"
#include "ports/Selector.h"
#include "run/CardCommands.h"
#include "run/Dialogue.h"
#include "run/LineOutput.h"
#include "run/TraceSetting.h"
#include "run/Transcript.h"

namespace {

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "9600 8N1", as people write a line's settings, with the rate the line
// really runs at.
std::string LineText(const TCommandLine& Line, const ports::TLineRate& Rate) {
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

class THeadlessRun {
 public:
  explicit THeadlessRun(const TCommandLine& Line) : Line(Line), Dialogue(Port) {}
  THeadlessRun(const THeadlessRun&) = delete;
  THeadlessRun& operator=(const THeadlessRun&) = delete;

  int Run();

 private:
  // The steps of a run, in order.
  std::optional<int> Prepare();  // an exit status when the run cannot start
  std::optional<int> ResolveDevice();
  void ConfigurePort();
  std::optional<int> OpenPort();
  bool Start();  // false: the bytes could not be handed to the port
  void AwaitEnd();
  int ExchangeVerdict(bool HandedOver);
  int MonitorVerdict(double EndedMs);
  int Delivered(int Code);

  bool Exchange() const { return Line.Command != ECommand::Monitor; }
  bool Ended() const { return (Exchange() && Reply) || Signals.First() || HungUp || OutputFailed(); }
  bool OutputFailed() const { return Out->Failed() || (Transcript && Transcript->Output().Failed()); }
  std::string OutputFailure() const {
    return Out->Failed() ? "standard output: " + Out->Failure()
                         : "transcript " + Transcript->Path() + ": " + Transcript->Output().Failure();
  }
  std::string Device() const;
  void WatchOutput(TLineOutput& Output);
  void Print(const std::string& text) { Out->Write(text + '\n'); }
  void OnEvent(const TEvent& Event);
  int Finish(const std::string& Verdict, const std::string& Error, int Code);
  int OpenFailed(const std::string& Message, const std::string& Reason = {}, int ErrorCode = 0);

  const TCommandLine& Line;
  pelcomm::TPelComm32 Port;
  TDialogue Dialogue;
  std::unique_ptr<TTranscript> Transcript;
  std::unique_ptr<TLineOutput> Out;
  QEventLoop Loop;
  QTimer Deadline;
  TStopSignals Signals;

  double SentMs = 0;
  std::optional<TEvent> Reply;
  std::string Resolved;   // the device --device stands for
  ports::TLineRate Rate;  // what the open line really runs at
  std::string LineError;  // the first line-error text seen
  std::size_t Blocks = 0, BytesIn = 0;
  struct {
    std::string Reason;
    int ErrorCode = 0;
  } Failure;  // why the open failed
  bool HungUp = false;
};

std::string THeadlessRun::Device() const {
  if (Line.Device) return Resolved.empty() ? *Line.Device : Resolved;
  return Port.DeviceToOpen();
}

// A failed output ends the run: what it should have recorded is lost. The
// wait for the last lines looks at every change.
void THeadlessRun::WatchOutput(TLineOutput& Output) {
  Output.OnChange = [this] { Loop.quit(); };
}

void THeadlessRun::OnEvent(const TEvent& Event) {
  Print(Line.Json ? JsonLine(Event) : HumanLine(Event));
  if (Transcript) Transcript->Write(Event);
  if (Event.Dir == '>') SentMs = Event.Ms;
  if (Event.Dir == '!') {
    if (LineError.empty()) LineError = Event.Bytes;
    return;
  }
  if (Event.Dir != '<') return;
  ++Blocks;
  BytesIn += Event.Bytes.size();
  if (Exchange() && !Reply) {
    Reply = Event;
    Loop.quit();
  }
}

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

// The transcript is opened before the signals are blocked: should its open
// ever wait, Ctrl+C still ends the program.
std::optional<int> THeadlessRun::Prepare() {
  if (!OpenNamedTranscript(Line.Transcript, Transcript)) return ExitUsage;
  Out = StandardOutput();
  WatchOutput(*Out);
  if (Transcript) WatchOutput(Transcript->Output());
  if (!Signals.Watch([this] { Loop.quit(); })) {
    std::fprintf(stderr, "cardprobe: cannot watch for signals: %s\n", std::strerror(errno));
    return ExitNotSettled;
  }
  Deadline.setSingleShot(true);
  Deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&Deadline, &QTimer::timeout, &Loop, &QEventLoop::quit);
  return std::nullopt;
}

// A path or URL goes to the component as given; a usb: selector is looked
// up in the port list first.
std::optional<int> THeadlessRun::ResolveDevice() {
  if (!Line.Device) return std::nullopt;
  if (Line.Device->empty()) return OpenFailed(pelcomm::MsgErrorOpening, "no device named");
  const ports::TResolved device = ports::ResolveOne(
      *Line.Device, ports::IsUsbSelector(*Line.Device) ? ports::ListPorts() : std::vector<ports::TPort>{});
  if (device.Usage) return UsageError(device.Error);
  if (device.Device.empty()) return OpenFailed(pelcomm::MsgErrorOpening, device.Error, ENODEV);
  Resolved = device.Device;
  return std::nullopt;
}

void THeadlessRun::ConfigurePort() {
  if (!Resolved.empty()) Port.Device = Resolved;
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
  Port.OnRequestHangup = [this](pelcomm::TObject*) {
    HungUp = true;
    Loop.quit();
  };
  TraceFromEnvironment();
  Dialogue.AddSink([this](const TEvent& Event) { OnEvent(Event); });
}

std::optional<int> THeadlessRun::OpenPort() {
  try {
    if (!Port.OpenPort())
      return OpenFailed("the port's stop signal could not be made", "no descriptor or memory to spare", EMFILE);
  } catch (const pelcomm::ECommsError& e) {
    return OpenFailed(e.what(), OpenFailureText(e), e.ErrorCode);
  } catch (const std::exception& e) {  // no memory for a worker
    return OpenFailed(e.what());
  }
  const unsigned asked = Line.BitsPerSecond ? Line.BitsPerSecond : pelcomm::RateOf(Line.BaudRate);
  Rate = SayLineRate(Device(), asked, Port.ActualBaudRate());
  return std::nullopt;
}

bool THeadlessRun::Start() {
  if (Exchange()) {
    const bool handedOver = Dialogue.Send(Line.Bytes.data(), static_cast<std::uint16_t>(Line.Bytes.size()));
    Deadline.start(Line.TimeoutMs);
    return handedOver;
  }
  // On standard error, so the output stays the events; it also tells a
  // script that bytes sent from now on will be seen.
  std::fprintf(stderr, "cardprobe: monitoring %s at %s; %s\n", Device().c_str(), LineText(Line, Rate).c_str(),
               Line.ForMs ? ("ends after " + std::to_string(*Line.ForMs) + " ms").c_str() : "Ctrl+C ends");
  if (Line.ForMs) Deadline.start(*Line.ForMs);
  return true;
}

// A quit before the loop runs is lost, so what already ended the run inside
// the send is looked at first; the loop also ends for output that went out,
// which ends nothing.
void THeadlessRun::AwaitEnd() {
  const bool timed = Exchange() || Line.ForMs;
  while (!Ended() && (!timed || Deadline.isActive())) Loop.exec();
}

int THeadlessRun::ExchangeVerdict(bool HandedOver) {
  const std::string stopped = Signals.First() ? "stopped by " + SignalName(Signals.First()) : std::string();
  if (!HandedOver)
    return Finish("the bytes could not be handed to the port", "the bytes could not be handed to the port",
                  ExitNotSettled);
  if (!Reply) {
    if (OutputFailed()) return Finish("the output failed before a reply", OutputFailure(), ExitOutput);
    if (Signals.First()) return Finish(stopped + " before a reply", stopped, 128 + Signals.First());
    if (HungUp) return Finish("the line was lost before a reply", "the line was lost", ExitNotSettled);
    return Finish("no reply within " + std::to_string(Line.TimeoutMs) + " ms", LineError, ExitNotSettled);
  }
  const std::string after = " after " + MsText(Reply->Ms - SentMs) + " ms";
  const std::optional<int> status = StatusOfReply(Reply->Bytes.data(), Reply->Bytes.size());
  if (!status) {
    const std::size_t n = Reply->Bytes.size();
    return Finish("reply of " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + ", no status" + after, LineError,
                  ExitNotSettled);
  }
  std::string verdict = "status " + std::to_string(*status) + after;
  if (Line.Expect && *Line.Expect != *status) {
    verdict += ", expected " + std::to_string(*Line.Expect);
    return Finish(verdict, LineError, ExitNotSettled);
  }
  return Finish(verdict, LineError, ExitSettled);
}

int THeadlessRun::MonitorVerdict(double EndedMs) {
  std::string counts = std::to_string(Blocks) + (Blocks == 1 ? " block, " : " blocks, ") + std::to_string(BytesIn) +
                       (BytesIn == 1 ? " byte" : " bytes");
  if (HungUp)
    return Finish("the line was lost after " + MsText(EndedMs) + " ms: " + counts, "the line was lost",
                  ExitNotSettled);
  if (OutputFailed())
    return Finish("the output failed after " + MsText(EndedMs) + " ms: " + counts, OutputFailure(), ExitOutput);
  std::string how = Signals.First() ? "stopped by " + SignalName(Signals.First()) : "ended";
  return Finish(how + " after " + MsText(EndedMs) + " ms: " + counts, LineError, ExitSettled);
}

// The status earned stands only once every line is written.
int THeadlessRun::Delivered(int Code) {
  std::vector<TLineOutput*> outputs{Out.get()};
  if (Transcript) outputs.push_back(&Transcript->Output());
  const int signalsBefore = Signals.Count();
  const bool whole = DeliverRest(Loop, outputs, OutputStallMs, [&] {
    return Signals.Count() != signalsBefore ? "stopped by " + SignalName(Signals.First()) : std::string();
  });
  return whole ? Code : ExitOutput;
}

int THeadlessRun::Run() {
  if (auto status = Prepare()) return *status;
  if (auto failed = ResolveDevice()) return Delivered(*failed);
  ConfigurePort();
  if (auto failed = OpenPort()) return Delivered(*failed);
  const bool handedOver = Start();
  if (handedOver) AwaitEnd();
  const double endedMs = Dialogue.Now();
  Port.ClosePort();
  return Delivered(Exchange() ? ExchangeVerdict(handedOver) : MonitorVerdict(endedMs));
}

}  // namespace

int UsageError(const std::string& Message) {
  std::fprintf(stderr, "cardprobe: %s\nTry 'cardprobe --help'.\n", Message.c_str());
  return ExitUsage;
}

int RunHeadless(int& argc, char** argv, const TCommandLine& Line) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("cardprobe");
  QCoreApplication::setApplicationVersion(CARDPROBE_VERSION);
  if (Line.Command == ECommand::Help || Line.Command == ECommand::Version) {
    const std::string text = Line.Command == ECommand::Help ? HelpText() : VersionText();
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
    std::fprintf(stderr, "cardprobe: standard output: %s\n", std::strerror(errno));
    return ExitOutput;
  }
  if (Line.Command == ECommand::List) return RunList(Line.Json);
  if (Line.Fleet()) return RunFleet(Line);
  THeadlessRun run(Line);
  return run.Run();
}
