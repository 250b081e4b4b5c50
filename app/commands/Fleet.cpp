#include "commands/Fleet.h"

#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "commands/Headless.h"
#include "commands/ListCommand.h"
#include "commands/StopSignals.h"
#include "ports/Selector.h"
#include "run/CardCommands.h"
#include "run/Dialogue.h"
#include "run/LineOutput.h"

namespace {

struct TMember {
  std::string Device;
  std::string Unresolved;  // why the name stands for no device; nothing was opened
  std::unique_ptr<pelcomm::TPelComm32> Port;
  std::unique_ptr<TDialogue> Dialogue;
  QTimer Deadline;
  double SentMs = 0;
  std::optional<TEvent> Reply;
  std::string LineError;
  std::size_t BytesIn = 0;
  std::string OpenError, Reason;
  int ErrorCode = 0;
  bool HungUp = false, HandedOver = false, Settled = false;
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
  bool Summarize(const TMember& m);  // true when it passed
  void Print(const std::string& text) { Out->Write(text + '\n'); }
  int Delivered(int Code);

  const TCommandLine& Line;
  std::vector<std::unique_ptr<TMember>> Members;
  QEventLoop Loop;
  std::size_t Open_ = 0, Waiting = 0;
  TStopSignals Signals;
  std::unique_ptr<TLineOutput> Out;
};

// Every --device once, a usb: selector with --all for each device it
// matches. False (a usage error printed) when one is ambiguous.
bool TFleet::Resolve() {
  std::vector<ports::TPort> list;
  bool listed = false;
  auto add = [this](const std::string& device, const std::string& unresolved) {
    for (const auto& m : Members)
      if (!device.empty() && m->Device == device) return;
    auto m = std::make_unique<TMember>();
    m->Device = device;
    m->Unresolved = unresolved;
    Members.push_back(std::move(m));
  };
  for (const std::string& given : Line.Devices) {
    if (!ports::IsUsbSelector(given)) {
      add(given, given.empty() ? "no device named" : "");
      continue;
    }
    if (!listed) list = ports::ListPorts(), listed = true;
    if (Line.All) {
      const ports::TSelection s = ports::SelectUsb(given, list);
      if (!s.Error.empty()) return UsageError(s.Error), false;
      if (s.Matches.empty()) add(given, "no such device: no serial device matches " + given);
      for (const ports::TPort& p : s.Matches) add(p.Path, "");
      continue;
    }
    const ports::TResolved r = ports::ResolveOne(given, list);
    if (r.Usage) return UsageError(r.Error), false;
    add(r.Device.empty() ? given : r.Device, r.Error);
  }
  return true;
}

void TFleet::OnEvent(TMember& m, const TEvent& e) {
  if (Line.Json)
    Print("{\"device\":" + JsonString(m.Device) + "," + JsonLine(e).substr(1));
  else
    Print(m.Device + "  " + HumanLine(e));
  if (e.Dir == '>') m.SentMs = e.Ms;
  if (e.Dir == '!' && m.LineError.empty()) m.LineError = e.Bytes;
  if (e.Dir != '<') return;
  m.BytesIn += e.Bytes.size();
  if (!m.Reply) {
    m.Reply = e;
    Settle(m);
  }
}

void TFleet::Settle(TMember& m) {
  if (m.Settled) return;
  m.Settled = true;
  m.Deadline.stop();
  if (--Waiting == 0) Loop.quit();
}

void TFleet::Open(TMember& m) {
  if (!m.Unresolved.empty()) {
    m.OpenError = pelcomm::MsgErrorOpening;
    m.Reason = m.Unresolved;
    m.ErrorCode = ENODEV;
    return;
  }
  m.Port = std::make_unique<pelcomm::TPelComm32>();
  m.Dialogue = std::make_unique<TDialogue>(*m.Port);
  pelcomm::TPelComm32& port = *m.Port;
  port.Device = m.Device;
  port.BaudRate = Line.BaudRate;
  port.BitsPerSecond = Line.BitsPerSecond;
  port.Parity = Line.Parity;
  port.DataBits = Line.DataBits;
  port.StopBits = Line.StopBits;
  port.ReceDelay = 0;
  TMember* member = &m;
  port.OnReceiveData = [member](const void* Buffer, std::uint16_t Length) { member->Dialogue->Received(Buffer, Length); };
  port.OnRequestHangup = [this, member](pelcomm::TObject*) {
    member->HungUp = true;
    Settle(*member);
  };
  m.Dialogue->AddSink([this, member](const TEvent& e) { OnEvent(*member, e); });
  try {
    if (!port.OpenPort()) {
      m.OpenError = "the port's stop signal could not be made";
      m.Reason = "no descriptor or memory to spare";
      m.ErrorCode = EMFILE;
    }
  } catch (const pelcomm::ECommsError& e) {
    m.OpenError = e.what();
    m.Reason = OpenFailureText(e);
    m.ErrorCode = e.ErrorCode;
  } catch (const std::exception& e) {
    m.OpenError = e.what();
  }
  if (port.IsOpen())
    SayLineRate(m.Device, Line.BitsPerSecond ? Line.BitsPerSecond : pelcomm::RateOf(Line.BaudRate),
                port.ActualBaudRate());
}

bool TFleet::Summarize(const TMember& m) {
  std::optional<int> status;
  if (m.Reply) status = StatusOfReply(m.Reply->Bytes.data(), m.Reply->Bytes.size());
  std::string verdict, error = m.LineError;
  bool passed = false;
  if (!m.OpenError.empty()) {
    std::string message = m.OpenError;
    while (!message.empty() && message.back() == ' ') message.pop_back();
    verdict = "the port could not be opened: " + message + (m.Reason.empty() ? "" : ": " + m.Reason);
    error = m.OpenError;
    std::fprintf(stderr, "cardprobe: %s (%s)%s\n", message.c_str(), m.Device.c_str(),
                 m.Reason.empty() ? "" : (": " + m.Reason).c_str());
  } else if (!m.HandedOver) {
    verdict = error = "the bytes could not be handed to the port";
  } else if (!m.Reply) {
    if (Signals.First())
      verdict = error = "stopped before a reply";
    else if (m.HungUp)
      verdict = "the line was lost before a reply", error = "the line was lost";
    else
      verdict = "no reply within " + std::to_string(Line.TimeoutMs) + " ms";
  } else if (!status) {
    const std::size_t n = m.Reply->Bytes.size();
    verdict = "reply of " + std::to_string(n) + (n == 1 ? " byte" : " bytes") + ", no status after " +
              MsText(m.Reply->Ms - m.SentMs) + " ms";
  } else {
    verdict = "status " + std::to_string(*status) + " after " + MsText(m.Reply->Ms - m.SentMs) + " ms";
    passed = !Line.Expect || *Line.Expect == *status;
    if (!passed) verdict += ", expected " + std::to_string(*Line.Expect);
  }
  if (!Line.Json) {
    Print(m.Device + ": " + verdict);
    return passed;
  }
  std::string s = "{\"device\":" + JsonString(m.Device);
  s += ",\"status\":" + (status ? std::to_string(*status) : std::string("null"));
  s += ",\"rtt_ms\":" + (m.Reply ? MsText(m.Reply->Ms - m.SentMs) : std::string("null"));
  s += ",\"bytes\":" + std::to_string(m.BytesIn);
  s += ",\"error\":" + (error.empty() ? std::string("null") : JsonString(error));
  if (!m.Reason.empty()) s += ",\"reason\":" + JsonString(m.Reason) + ",\"errno\":" + std::to_string(m.ErrorCode);
  s += ",\"passed\":" + std::string(passed ? "true" : "false");
  s += ",\"verdict\":" + JsonString(verdict) + "}";
  Print(s);
  return passed;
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
    std::fprintf(stderr, "cardprobe: cannot watch for signals: %s\n", std::strerror(errno));
    return ExitNotSettled;
  }
  for (auto& m : Members) Open(*m);
  // All sent before any reply is waited for: the devices answer at once.
  for (auto& m : Members) {
    if (!m->OpenError.empty()) continue;
    ++Waiting;
    m->Deadline.setSingleShot(true);
    m->Deadline.setTimerType(Qt::PreciseTimer);
    TMember* member = m.get();
    QObject::connect(&m->Deadline, &QTimer::timeout, [this, member] { Settle(*member); });
    m->HandedOver = m->Dialogue->Send(Line.Bytes.data(), static_cast<std::uint16_t>(Line.Bytes.size()));
    if (!m->HandedOver || m->Reply || m->HungUp)
      Settle(*m);
    else
      m->Deadline.start(Line.TimeoutMs);
  }
  while (Waiting > 0 && !Signals.First() && !Out->Failed()) Loop.exec();
  for (auto& m : Members)
    if (m->Port) m->Port->ClosePort();

  std::size_t passed = 0, unopened = 0;
  for (const auto& m : Members) {
    passed += Summarize(*m);
    unopened += !m->OpenError.empty();
  }
  if (!Line.Json)
    Print(std::to_string(passed) + " of " + std::to_string(Members.size()) + " devices passed");
  if (Signals.First() && passed < Members.size()) return Delivered(128 + Signals.First());
  if (passed == Members.size()) return Delivered(ExitSettled);
  return Delivered(unopened ? ExitNoPort : ExitNotSettled);
}

}  // namespace

int RunFleet(const TCommandLine& Line) {
  TFleet fleet(Line);
  return fleet.Run();
}
