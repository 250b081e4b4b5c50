#include "soak/ReaderSoak.h"

#include <algorithm>
#include <exception>

#include "run/CardCommands.h"
#include "run/Dialogue.h"

namespace {
// A round keeps this many line-error texts; a line that keeps breaking
// does not grow it.
constexpr std::size_t MaxTextsPerRound = 64;

std::chrono::milliseconds Ms(long long n) { return std::chrono::milliseconds(n); }
}  // namespace

TReaderSoak::TReaderSoak(std::string Device, const TSoakPlan& Plan, TClock::time_point RunStart)
    : Name(std::move(Device)), Plan(Plan), RunStart(RunStart) {
  for (QTimer* t : {&Wake, &Deadline}) {
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
  }
  QObject::connect(&Wake, &QTimer::timeout, &Context, [this] { Step(); });
  QObject::connect(&Deadline, &QTimer::timeout, &Context, [this] { EndRound(false); });
  Configure();
}

TReaderSoak::~TReaderSoak() {
  OnFinished = nullptr;
  Wake.stop();
  Deadline.stop();
  Port.ClosePort();
}

double TReaderSoak::MsSinceStart(TClock::time_point T) const {
  return std::chrono::duration<double, std::milli>(T - RunStart).count();
}

void TReaderSoak::Configure() {
  Plan.Line.ApplyTo(Port, Name);
  Port.ReceDelay = 0;  // the round's wait is the deadline timer, so a send returns at once
  Port.OnReceiveData = [this](const void* Buffer, std::uint16_t Length) { Received(Buffer, Length); };
  // Handled from the loop, outside the component's delivery.
  Port.OnRequestHangup = [this](pelcomm::TObject*) {
    QMetaObject::invokeMethod(&Context, [this] { LineLost(); }, Qt::QueuedConnection);
  };
}

bool TReaderSoak::TryOpen(bool First) {
  TOpenFailure failure;
  try {
    if (Port.OpenPort()) {
      const auto now = TClock::now();
      if (!First) Totals.AddReopen(MsSinceStart(now) - MsSinceStart(LostAt));
      Up = true;
      BackoffMs = Plan.ReopenFirstMs;
      if (OnOpened) OnOpened(First, Port.ActualBaudRate());
      return true;
    }
    failure = {"the port's stop signal could not be made", "no descriptor or memory to spare", EMFILE};
  } catch (const pelcomm::ECommsError& e) {
    failure = {e.what(), OpenFailureText(e), e.ErrorCode};
  } catch (const std::exception& e) {  // no memory for a worker
    failure = {e.what(), {}, 0};
  }
  Port.ClosePort();  // a worker that did not start leaves the port open
  if (First) {
    Failure = failure;
    return false;
  }
  NextAttempt = TClock::now() + Ms(BackoffMs);
  BackoffMs = std::min(BackoffMs * 2, Plan.ReopenMostMs);
  return false;
}

void TReaderSoak::Start(std::optional<TClock::time_point> Since) {
  if (State != EState::Idle) return;
  if (Since) RunStart = *Since;
  if (Plan.ForMs) End = RunStart + Ms(*Plan.ForMs);
  State = EState::Running;
  BackoffMs = Plan.ReopenFirstMs;
  if (!TryOpen(true)) {
    Finish();
    return;
  }
  NextDue = TClock::now();
  Step();
}

void TReaderSoak::Refuse(const TOpenFailure& Why) {
  if (State != EState::Idle) return;
  Failure = Why;
  State = EState::Finished;
}

void TReaderSoak::Stop() {
  if (State == EState::Running) Finish();
  State = EState::Finished;
}

void TReaderSoak::Schedule(TClock::time_point Now) {
  TClock::time_point at = NextDue;
  if (!Up) at = std::max(at, NextAttempt);
  if (End) at = std::min(at, *End);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - Now).count();
  Wake.start(static_cast<int>(std::clamp<long long>(wait, 0, 24LL * 3600 * 1000)));
}

// What is due now: an attempt to open a lost line, the end, the next round.
void TReaderSoak::Step() {
  if (State != EState::Running || InRound) return;
  auto now = TClock::now();
  bool attempted = false;
  if (!Up && now >= NextAttempt) {
    TryOpen(false);
    attempted = true;
    now = TClock::now();
  }
  const bool roundsDone = Plan.Rounds && RoundNumber >= *Plan.Rounds;
  if (roundsDone || (End && now >= *End)) {
    Finish();
    return;
  }
  // A round due while the line is gone waits for the next attempt to open
  // it, and is a lost line when that fails: the back-off paces them.
  if (now < NextDue || (!Up && !attempted)) {
    Schedule(now);
    return;
  }
  StartRound(now);
}

void TReaderSoak::StartRound(TClock::time_point Now) {
  InRound = true;
  Replied = false;
  RoundStart = Now;
  Current.Round = ++RoundNumber;
  Current.TMs = MsSinceStart(Now);
  if (!Up) {  // the attempt that was due failed: this round has no line
    EndRound(true);
    return;
  }
  SentAt = TClock::now();
  if (!Port.SendData(Plan.Bytes.data(), static_cast<std::uint16_t>(Plan.Bytes.size()))) {
    LineLost();  // the transmit worker takes nothing: the line is no use
    return;
  }
  if (InRound && !Replied) Deadline.start(Plan.TimeoutMs);
}

void TReaderSoak::EndRound(bool Lost) {
  if (!InRound) return;
  Deadline.stop();
  InRound = false;
  const auto now = TClock::now();
  TRoundResult done = std::move(Current);
  Current = TRoundResult{};
  if (!Replied) done.Status.reset();
  done.Verdict = VerdictOf(Lost, done.LineErrors, Replied, done.Status, Plan.Expect);
  Totals.Add(done);
  Reduced.Add(done.TMs, done.RttMs, done.Verdict);
  NextDue = Plan.IntervalMs > 0 ? RoundStart + Ms(Plan.IntervalMs) : now;
  if (OnRound) OnRound(done);
  if (State == EState::Running) Schedule(TClock::now());
}

void TReaderSoak::Received(const void* Buffer, std::uint16_t Length) {
  if (IsLineErrorText(Buffer, Length)) {
    if (Current.LineErrors.size() < MaxTextsPerRound)
      Current.LineErrors.emplace_back(static_cast<const char*>(Buffer), Length);
    return;
  }
  const auto now = TClock::now();
  const double sinceSend = std::chrono::duration<double, std::milli>(now - SentAt).count();
  // A block cut by the quiet time that came this soon ended before the
  // send, so none of it answers the command.
  const bool before = !InRound || Replied || EndedBeforeTheSend(sinceSend, Length);
  if (before) {
    Current.BytesBefore += Length;
    return;
  }
  Replied = true;
  Current.Reply.assign(static_cast<const char*>(Buffer), Length);
  Current.RttMs = sinceSend;
  Current.Status = StatusOfReply(Buffer, Length);
  EndRound(false);
}

void TReaderSoak::LineLost() {
  if (!Up || State != EState::Running) return;
  Up = false;
  LostAt = TClock::now();
  Port.ClosePort();
  NextAttempt = LostAt + Ms(Plan.ReopenFirstMs);
  BackoffMs = std::min(Plan.ReopenFirstMs * 2, Plan.ReopenMostMs);
  if (OnLineLost) OnLineLost();
  if (InRound) {
    EndRound(true);
    NextDue = std::max(NextDue, NextAttempt);
  }
  if (State == EState::Running && !InRound) Schedule(TClock::now());
}

void TReaderSoak::Finish() {
  if (State == EState::Finished) return;
  State = EState::Finished;
  Wake.stop();
  Deadline.stop();
  InRound = false;
  if (!Up && RoundNumber > 0) Totals.AddTimeWithoutLine(MsSinceStart(TClock::now()) - MsSinceStart(LostAt));
  Port.ClosePort();
  Up = false;
  if (OnFinished) OnFinished();
}
