#include "commands/Fleet.h"

#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/RateNote.h"
#include "commands/StopSignals.h"
#include "commands/Usage.h"
#include "ports/DeviceText.h"
#include "run/DeviceName.h"
#include "run/Dialogue.h"
#include "run/ExitCodes.h"
#include "run/LineOutput.h"
#include "run/Outcome.h"
#include "run/Summary.h"
#include "run/StandardError.h"

namespace {

struct TMember {
  std::string Device;
  std::string Unresolved;  // why the name stands for no device; nothing was opened
  std::unique_ptr<pelcomm::TPelComm32> Port;
  std::unique_ptr<TDialogue> Dialogue;
  QTimer Deadline;
  TExchange Seen;
  std::optional<TOpenFailure> OpenFailure;
  std::string LineNote;  // how the open line runs otherwise than asked
  bool Settled = false;
};

class TFleet {
 public:
  explicit TFleet(const TCommandLine& Line) : Line(Line) {}
  int Run();

 private:
  bool Resolve();
  void Open(TMember& m);
  void OnEvent(TMember& m, const TEvent& e);
  void Settle(TMember& m);
  TOutcome Summarize(TMember& m);
  void Print(const std::string& text) { Out->Write(text + '\n'); }
  // A summary: on standard error once standard output has failed, so a
  // run that had to stop still says what each device did.
  void Put(const std::string& text);
  int Delivered(int Code);

  const TCommandLine& Line;
  std::vector<std::unique_ptr<TMember>> Members;
  QEventLoop Loop;
  std::size_t Waiting = 0;
  TStopSignals Signals;
  std::unique_ptr<TLineOutput> Out;
  bool SaidWhere = false;
};

// Every --device once, a usb: selector with --all for each device it
// matches. False (a usage error printed) when one is ambiguous.
bool TFleet::Resolve() {
  const TNameResolver::TList list = TNameResolver().ResolveList(Line.Devices, Line.All, false, true);
  if (!list.UsageError.empty()) return UsageError(list.UsageError), false;
  for (const TDeviceName& name : list.Names) {
    auto m = std::make_unique<TMember>();
    m->Device = name.Named() && !name.Device.empty() ? name.Device : name.Given;
    m->Unresolved = name.Error;
    Members.push_back(std::move(m));
  }
  return true;
}

void TFleet::OnEvent(TMember& m, const TEvent& e) {
  if (Line.Json)
    Print("{\"device\":" + ports::DeviceJson(m.Device) + "," + JsonLine(e).substr(1));
  else
    Print(ports::DeviceText(m.Device) + "  " + HumanLine(e));
  if (m.Seen.Saw(e)) Settle(m);
}

void TFleet::Settle(TMember& m) {
  if (m.Settled) return;
  m.Settled = true;
  m.Deadline.stop();
  if (--Waiting == 0) Loop.quit();
}

void TFleet::Open(TMember& m) {
  if (!m.Unresolved.empty()) {
    m.OpenFailure = TOpenFailure{pelcomm::MsgErrorOpening, m.Unresolved, ENODEV};
    return;
  }
  m.Port = std::make_unique<pelcomm::TPelComm32>();
  m.Dialogue = std::make_unique<TDialogue>(*m.Port);
  pelcomm::TPelComm32& port = *m.Port;
  Line.Choice().ApplyTo(port, m.Device);
  port.ReceDelay = 0;
  TMember* member = &m;
  port.OnReceiveData = [member](const void* Buffer, std::uint16_t Length) { member->Dialogue->Received(Buffer, Length); };
  port.OnRequestHangup = [this, member](pelcomm::TObject*) {
    member->Seen.HungUp = true;
    Settle(*member);
  };
  m.Dialogue->AddSink([this, member](const TEvent& e) { OnEvent(*member, e); });
  try {
    if (!port.OpenPort())
      m.OpenFailure = TOpenFailure{"the port's stop signal could not be made", "no descriptor or memory to spare", EMFILE};
  } catch (const pelcomm::ECommsError& e) {
    m.OpenFailure = TOpenFailure{e.what(), OpenFailureText(e), e.ErrorCode};
  } catch (const std::exception& e) {
    m.OpenFailure = TOpenFailure{e.what(), {}, 0};
  }
  if (port.IsOpen()) m.LineNote = SayLineRunning(m.Device, port).Difference;
}

TOutcome TFleet::Summarize(TMember& m) {
  TOutcome outcome;
  if (m.OpenFailure) {
    const TOpenFailure& f = *m.OpenFailure;
    SayOnStandardErrorF("cardprobe: %s (%s)%s", OpenMessage(f.Message).c_str(), ports::DeviceText(m.Device).c_str(),
                 f.Reason.empty() ? "" : (": " + f.Reason).c_str());
    outcome = JudgeOpenFailure(f);
  } else {
    m.Seen.Signal = Signals.First();
    outcome = JudgeExchange(m.Seen, Line.Expect, Line.TimeoutMs);
    outcome.LineNote = m.LineNote;
  }
  Put(Line.Json && !Out->Failed() ? SummaryJson(outcome, m.Device, ESummaryForm::Member)
                                   : SummaryText(outcome, m.Device, ESummaryForm::Member));
  return outcome;
}

void TFleet::Put(const std::string& text) {
  if (!Out->Failed()) return Print(text);
  if (!SaidWhere) {
    std::fprintf(stderr, "cardprobe: standard output failed (%s); the summaries follow here\n", Out->Failure().c_str());
    SaidWhere = true;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// What waits for a slow reader goes out before the status stands; a reader
// that takes nothing for a while, or a signal, ends the wait.
int TFleet::Delivered(int Code) {
  const int signalBefore = Signals.First();
  const bool whole = DeliverRest(Loop, {Out.get()}, OutputStallMs, [&] {
    return Signals.First() != signalBefore ? std::string("stopped by a signal") : std::string();
  });
  return whole ? Code : ExitOutput;
}

int TFleet::Run() {
  if (!Resolve()) return ExitUsage;
  Out = StandardOutput();
  // Every write from the loop wakes the waits below to look again; a
  // failed output ends the run, as the record would not be whole.
  Out->OnChange = [this] { Loop.quit(); };
  if (!Signals.Watch([this] {
        if (Signals.Count() == 1) Loop.quit();
      })) {
    SayOnStandardErrorF("cardprobe: cannot watch for signals: %s", std::strerror(errno));
    return ExitNotSettled;
  }
  for (auto& m : Members) Open(*m);
  // All sent before any reply is waited for: the devices answer at once.
  for (auto& m : Members) {
    if (m->OpenFailure) continue;
    ++Waiting;
    m->Deadline.setSingleShot(true);
    m->Deadline.setTimerType(Qt::PreciseTimer);
    TMember* member = m.get();
    QObject::connect(&m->Deadline, &QTimer::timeout, [this, member] { Settle(*member); });
    m->Seen.HandedOver = m->Dialogue->Send(Line.Bytes.data(), static_cast<std::uint16_t>(Line.Bytes.size()));
    if (!m->Seen.HandedOver || m->Seen.Reply || m->Seen.HungUp)
      Settle(*m);
    else
      m->Deadline.start(Line.TimeoutMs);
  }
  // A failed output (one flooding device can fill it) ends no device's
  // wait: each still gets its verdict, said on standard error.
  while (Waiting > 0 && !Signals.First()) Loop.exec();
  for (auto& m : Members)
    if (m->Port) m->Port->ClosePort();

  std::size_t passed = 0, unopened = 0;
  for (const auto& m : Members) {
    const TOutcome outcome = Summarize(*m);
    passed += outcome.Passed();
    unopened += outcome.Verdict == EVerdict::NotOpened;
  }
  if (!Line.Json || Out->Failed()) Put(PassedText(passed, Members.size()));
  if (Signals.First() && passed < Members.size()) return Delivered(ExitBySignal(Signals.First()));
  if (passed == Members.size()) return Delivered(ExitSettled);
  return Delivered(unopened ? ExitNoPort : ExitNotSettled);
}

}  // namespace

int RunFleet(const TCommandLine& Line) {
  TFleet fleet(Line);
  return fleet.Run();
}
