/*
 * Gathers the events of one exchange and turns them into a verdict, an exit status and texts.
 * Events must be taken in as they happened, since a block counts as the reply only after a send
 * has been seen. The judging functions then read that record without changing it, and share one
 * helper that fills in the counts, the status and the round-trip time.
 */
#include "run/Outcome.h"

#include <string.h>

#include <cerrno>

#include "ports/PortList.h"
#include "run/CardCommands.h"
#include "run/ExitCodes.h"

namespace {

std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + (n == 1 ? one : many);
}

TOutcome Of(EVerdict Verdict, int Exit, std::string Text, std::string Error, const TExchange& Seen) {
  TOutcome o;
  o.Verdict = Verdict;
  o.Exit = Exit;
  o.Text = std::move(Text);
  o.Error = std::move(Error);
  o.Bytes = Seen.BytesIn;
  o.BytesBefore = Seen.BytesBefore;
  // Without a reply both fields stay unset, so a missing status is never mistaken for status 0.
  if (Seen.Reply) {
    o.Status = StatusOfReply(Seen.Reply->Bytes.data(), Seen.Reply->Bytes.size());
    o.RttMs = Seen.Reply->Ms - Seen.SentMs;
  }
  return o;
}

}  // namespace

// The limit is 250 - 5 = 245 ms: 10 bytes arriving 244 ms after the send began too early, at 245
// ms they can be the reply. A block of 2048 bytes is handed over without the quiet time, so its
// arrival says nothing about when it ended and it is let through.
bool EndedBeforeTheSend(double SinceSendMs, std::size_t Length) {
  constexpr double TimerSlackMs = 5;
  return SinceSendMs < BlockQuietMs - TimerSlackMs && Length < FullBlockBytes;
}

bool TExchange::Saw(const TEvent& Event) {
  // Only the first send sets the time; later ones do not move the start of the round trip.
  if (Event.Dir == '>' && !Sent) {
    SentMs = Event.Ms;
    Sent = true;
  }
  if (Event.Dir == '!' && LineError.empty()) LineError = Event.Bytes;
  if (Event.Dir != '<') return false;
  // Counts every block received, also those before the command and after the reply.
  ++Blocks;
  BytesIn += Event.Bytes.size();
  if (Reply) return false;
  if (!Sent || EndedBeforeTheSend(Event.Ms - SentMs, Event.Bytes.size())) {
    BytesBefore += Event.Bytes.size();
    return false;
  }
  Reply = Event;
  return true;
}

std::string SignalName(int Signal) {
  // Gives the name without its prefix, "INT" for SIGINT, and null where there is none.
  const char* abbrev = ::sigabbrev_np(Signal);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(Signal);
}

// The order of the checks decides the verdict. Once a reply is in, an output failure, a signal or
// a hang-up no longer changes it; without one, the output failure comes before the signal, and the
// signal before the lost line. SIGINT, signal 2, then gives exit status 130.
TOutcome JudgeExchange(const TExchange& Seen, std::optional<int> Expect, int TimeoutMs) {
  if (!Seen.HandedOver)
    return Of(EVerdict::NotHandedOver, ExitNotSettled, "the bytes could not be handed to the port",
              "the bytes could not be handed to the port", Seen);
  if (!Seen.Reply) {
    if (!Seen.OutputFailure.empty())
      return Of(EVerdict::OutputFailed, ExitOutput, "the output failed before a reply", Seen.OutputFailure, Seen);
    if (Seen.Signal) {
      const std::string stopped = "stopped by " + SignalName(Seen.Signal);
      return Of(EVerdict::Stopped, ExitBySignal(Seen.Signal), stopped + " before a reply", stopped, Seen);
    }
    if (Seen.HungUp)
      return Of(EVerdict::LineLost, ExitNotSettled, "the line was lost before a reply", "the line was lost", Seen);
    // A line error changes the verdict and the error text, but people read the same timeout
    // sentence.
    return Of(Seen.LineError.empty() ? EVerdict::NoReply : EVerdict::LineError, ExitNotSettled,
              "no reply within " + std::to_string(TimeoutMs) + " ms", Seen.LineError, Seen);
  }
  const std::string after = " after " + MsText(Seen.Reply->Ms - Seen.SentMs) + " ms";
  // Starts as passed and is downgraded below; a line error seen on the way stays in the error text
  // even when the exchange passes.
  TOutcome o = Of(EVerdict::Passed, ExitSettled, {}, Seen.LineError, Seen);
  if (!o.Status) {
    o.Verdict = EVerdict::NoStatus;
    o.Exit = ExitNotSettled;
    o.Text = "reply of " + Counted(Seen.Reply->Bytes.size(), " byte", " bytes") + ", no status" + after;
    return o;
  }
  o.Text = "status " + std::to_string(*o.Status) + after;
  // With no expectation any status passes. Sent at 0.5 ms and answered at 271.3 ms with status 3,
  // the text is "status 3 after 270.8 ms"; expecting 0 adds ", expected 0" and fails it.
  if (Expect && *Expect != *o.Status) {
    o.Verdict = EVerdict::WrongStatus;
    o.Exit = ExitNotSettled;
    o.Text += ", expected " + std::to_string(*Expect);
  }
  return o;
}

// Here a lost line outranks an output failure, and a signal is an ordinary end with exit status 0,
// unlike in an exchange.
TOutcome JudgeMonitor(const TExchange& Seen, double EndedMs) {
  const std::string counts =
      Counted(Seen.Blocks, " block, ", " blocks, ") + Counted(Seen.BytesIn, " byte", " bytes");
  const std::string after = " after " + MsText(EndedMs) + " ms: " + counts;
  TOutcome o;
  if (Seen.HungUp)
    o = Of(EVerdict::LineLost, ExitNotSettled, "the line was lost" + after, "the line was lost", Seen);
  else if (!Seen.OutputFailure.empty())
    o = Of(EVerdict::OutputFailed, ExitOutput, "the output failed" + after, Seen.OutputFailure, Seen);
  else
    o = Of(EVerdict::Ended, ExitSettled, (Seen.Signal ? "stopped by " + SignalName(Seen.Signal) : "ended") + after,
           Seen.LineError, Seen);
  // A monitor sends nothing: no block is before a command, none a reply.
  o.BytesBefore = 0;
  o.Status.reset();
  o.RttMs.reset();
  return o;
}

std::string OpenMessage(const std::string& Message) {
  std::string m = Message;
  while (!m.empty() && m.back() == ' ') m.pop_back();
  return m;
}

TOutcome JudgeOpenFailure(const TOpenFailure& Failure) {
  TOutcome o;
  o.Verdict = EVerdict::NotOpened;
  o.Exit = ExitNoPort;
  o.Text = "the port could not be opened: " + OpenMessage(Failure.Message) +
           (Failure.Reason.empty() ? "" : ": " + Failure.Reason);
  // The script's field keeps the message untouched, while the text for people has its trailing
  // blanks removed.
  o.Error = Failure.Message;
  o.Open = Failure;
  return o;
}

std::string OpenFailureText(const pelcomm::ECommsError& Error) {
  std::string text = Error.Reason;
  // Holders are looked up only for the two busy errors, as other failures are not explained by
  // them; if none is found the reason stands alone.
  if (Error.ErrorCode == EWOULDBLOCK || Error.ErrorCode == EBUSY) {
    const std::string held = ports::HeldText(ports::HoldersOf(Error.Device));
    if (!held.empty()) text += " (" + held + ")";
  }
  return text;
}
