#include "commands/Headless.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/Fleet.h"
#include "commands/SoakCommand.h"
#include "commands/ListCommand.h"
#include "commands/RateNote.h"
#include "commands/StopSignals.h"
#include "commands/Usage.h"
#include "ports/DeviceText.h"
#include "run/Dialogue.h"
#include "run/DeviceName.h"
#include "run/ExitCodes.h"
#include "run/LineOutput.h"
#include "run/Outcome.h"
#include "run/Summary.h"
#include "run/TraceSetting.h"
#include "run/Transcript.h"
#include "run/StandardError.h"

namespace {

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
  TOutcome Verdict(double EndedMs);
  int Delivered(int Code);

  bool Exchange() const { return Line.Command != ECommand::Monitor; }
  bool Ended() const { return (Exchange() && Seen.Reply) || Signals.First() || Seen.HungUp || OutputFailed(); }
  bool OutputFailed() const { return Out->Failed() || (Transcript && Transcript->Output().Failed()); }
  std::string OutputFailure() const {
    if (!OutputFailed()) return {};
    return Out->Failed() ? "standard output: " + Out->Failure()
                         : "transcript " + ports::DeviceText(Transcript->Path()) + ": " + Transcript->Output().Failure();
  }
  // What the run is on: the device the open goes to, or the name as given
  // when it stands for none.
  std::string Device() const { return Shown ? *Shown : Port.DeviceToOpen(); }
  void WatchOutput(TLineOutput& Output);
  void Print(const std::string& text) { Out->Write(text + '\n'); }
  void OnEvent(const TEvent& Event);
  int Finish(const TOutcome& Outcome);
  int OpenFailed(const TOpenFailure& Failure);

  const TCommandLine& Line;
  pelcomm::TPelComm32 Port;
  TDialogue Dialogue;
  std::unique_ptr<TTranscript> Transcript;
  std::unique_ptr<TLineOutput> Out;
  QEventLoop Loop;
  QTimer Deadline;
  TStopSignals Signals;

  TExchange Seen;
  TDeviceName Name;       // what --device stands for
  std::optional<std::string> Shown;
  ports::TLineRate Rate;  // what the open line really runs at
  std::string LineNote;   // how it runs otherwise than asked
};

// A failed output ends the run: what it should have recorded is lost. The
// wait for the last lines looks at every change.
void THeadlessRun::WatchOutput(TLineOutput& Output) {
  Output.OnChange = [this] { Loop.quit(); };
}

void THeadlessRun::OnEvent(const TEvent& Event) {
  Print(Line.Json ? JsonLine(Event) : HumanLine(Event));
  if (Transcript) Transcript->Write(Event);
  if (Seen.Saw(Event) && Exchange()) Loop.quit();
}

int THeadlessRun::Finish(const TOutcome& Judged) {
  TOutcome Outcome = Judged;
  Outcome.LineNote = LineNote;
  Print(Line.Json ? SummaryJson(Outcome, Device(), ESummaryForm::Single)
                  : SummaryText(Outcome, Device(), ESummaryForm::Single));
  return Outcome.Exit;
}

int THeadlessRun::OpenFailed(const TOpenFailure& Failure) {
  const std::string why = Failure.Reason.empty() ? std::string() : ": " + Failure.Reason;
  SayOnStandardErrorF("cardprobe: %s (%s)%s", OpenMessage(Failure.Message).c_str(), ports::DeviceText(Device()).c_str(),
               why.c_str());
  return Finish(JudgeOpenFailure(Failure));
}

// The transcript is opened before the signals are blocked: should its open
// ever wait, Ctrl+C still ends the program.
std::optional<int> THeadlessRun::Prepare() {
  if (!OpenNamedTranscript(Line.Transcript, Transcript)) return ExitUsage;
  Out = StandardOutput();
  WatchOutput(*Out);
  if (Transcript) WatchOutput(Transcript->Output());
  if (!Signals.Watch([this] { Loop.quit(); })) {
    SayOnStandardErrorF("cardprobe: cannot watch for signals: %s", std::strerror(errno));
    return ExitNotSettled;
  }
  Deadline.setSingleShot(true);
  Deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&Deadline, &QTimer::timeout, &Loop, &QEventLoop::quit);
  return std::nullopt;
}

// Nothing is opened for a name that stands for no device; a command never
// falls back to the system's own serial port, which is often the console.
std::optional<int> THeadlessRun::ResolveDevice() {
  TNameResolver resolver;
  Name = resolver.Resolve(Line.Device.value_or("COM1"), false);
  if (Name.Named()) return std::nullopt;
  if (Name.Usage && ComNumber(Name.Given))
    return UsageError(NoDeviceNamedText(Name, Line.Device.has_value()) + "; the serial devices here (cardprobe list):" +
                      DevicesHere(resolver.Ports()));
  if (Name.Usage) return UsageError(Name.Error);
  // Not found: said as a failed open, with nothing opened.
  Shown = Name.Given;
  return OpenFailed({pelcomm::MsgErrorOpening, Name.Error, Name.Given.empty() ? 0 : ENODEV});
}

void THeadlessRun::ConfigurePort() {
  Line.Choice().ApplyTo(Port, Name.Device);
  Port.ReceDelay = 0;  // the wait for the reply is the loop below, which ends as soon as it is settled
  Port.OnReceiveData = [this](const void* Buffer, std::uint16_t BufferLength) {
    Dialogue.Received(Buffer, BufferLength);
  };
  Port.OnRequestHangup = [this](pelcomm::TObject*) {
    Seen.HungUp = true;
    Loop.quit();
  };
  TraceFromEnvironment();
  Dialogue.AddSink([this](const TEvent& Event) { OnEvent(Event); });
}

std::optional<int> THeadlessRun::OpenPort() {
  try {
    if (!Port.OpenPort())
      return OpenFailed({"the port's stop signal could not be made", "no descriptor or memory to spare", EMFILE});
  } catch (const pelcomm::ECommsError& e) {
    return OpenFailed({e.what(), OpenFailureText(e), e.ErrorCode});
  } catch (const std::exception& e) {  // no memory for a worker
    return OpenFailed({e.what(), {}, 0});
  }
  const TLineRunning running = SayLineRunning(Device(), Port);
  Rate = running.Rate;
  LineNote = running.Difference;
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
  SayOnStandardErrorF("cardprobe: monitoring %s at %s; %s", ports::DeviceText(Device()).c_str(), Line.Choice().Text(&Rate).c_str(),
               Line.ForMs ? ("ends after " + std::to_string(*Line.ForMs) + " ms").c_str() : "Ctrl+C ends");
  if (Line.ForMs) Deadline.start(static_cast<int>(*Line.ForMs));
  return true;
}

// A quit before the loop runs is lost, so what already ended the run inside
// the send is looked at first; the loop also ends for output that went out,
// which ends nothing.
void THeadlessRun::AwaitEnd() {
  const bool timed = Exchange() || Line.ForMs.has_value();
  while (!Ended() && (!timed || Deadline.isActive())) Loop.exec();
}

TOutcome THeadlessRun::Verdict(double EndedMs) {
  Seen.Signal = Signals.First();
  Seen.OutputFailure = OutputFailure();
  return Exchange() ? JudgeExchange(Seen, Line.Expect, Line.TimeoutMs) : JudgeMonitor(Seen, EndedMs);
}

// The status earned stands only once every line is written.
int THeadlessRun::Delivered(int Code) {
  std::vector<TLineOutput*> outputs{Out.get()};
  if (Transcript) {
    Transcript->CheckStillThere();
    outputs.push_back(&Transcript->Output());
  }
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
  Seen.HandedOver = Start();
  if (Seen.HandedOver) AwaitEnd();
  const double endedMs = Dialogue.Now();
  Port.ClosePort();
  return Delivered(Finish(Verdict(endedMs)));
}

}  // namespace

int RunHeadless(int& argc, char** argv, const TCommandLine& Line, const TPictureMaker* Pictures) {
  const bool draws = Line.Plot && Pictures;
  std::unique_ptr<QCoreApplication> app(draws ? Pictures->MakeApplication(argc, argv) : new QCoreApplication(argc, argv));
  QCoreApplication::setApplicationName("cardprobe");
  QCoreApplication::setApplicationVersion(CARDPROBE_VERSION);
  if (Line.Command == ECommand::Help || Line.Command == ECommand::Version) {
    const std::string text = Line.Command == ECommand::Help ? HelpText() : VersionText();
    if (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
    SayOnStandardErrorF("cardprobe: standard output: %s", std::strerror(errno));
    return ExitOutput;
  }
  if (Line.Command == ECommand::List) return RunList(Line.Json);
  if (Line.Soak()) return RunSoak(Line, draws ? Pictures : nullptr);
  if (Line.Fleet()) return RunFleet(Line);
  THeadlessRun run(Line);
  return run.Run();
}
