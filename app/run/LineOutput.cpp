/*
 * Queues text for a descriptor and sends as much as it takes at once; a socket notifier sends the
 * rest from the event loop. Sent bytes are skipped by moving an offset through the buffer. The
 * first failure is final: it drops what waits and turns later writes into no-ops. At the end of a
 * command the last function turns the loop until the queues are empty or given up on.
 */
#include "run/LineOutput.h"
#include "run/StandardError.h"

#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

TLineOutput::TLineOutput(std::string Name, TOutputDescriptor Out, std::size_t Bound)
    : Name(std::move(Name)), Out(Out), Bound(Bound) {}

TLineOutput::~TLineOutput() {
  // Cleared first, so the last flush or a failure here cannot call back into an owner being torn
  // down.
  OnChange = nullptr;
  Writable.reset();
  if (!Failed() && Waiting() > 0) Flush();
  Abandon("the program ended");
  if (Out.Own) ::close(Out.Fd);
}

void TLineOutput::Write(std::string_view Text) {
  if (Failed()) return;
  const bool idle = Waiting() == 0;
  // Checked before any attempt to write, so one text longer than the bound fails even on an empty
  // queue. With a bound of 1048576, 1048000 waiting and 1000 more make 1049000: a failure.
  if (Waiting() + Text.size() > Bound) {
    Fail("the reader does not keep up: " + std::to_string(Bound >> 10) + " KiB wait unread");
    return;
  }
  Buffer.append(Text);
  // While it waits for room, a write now would only meet EAGAIN again.
  if (idle) Flush();
}

void TLineOutput::Flush() {
  while (Waiting() > 0) {
    const long n = WriteWhatFits(Out, Buffer.data() + Head, Waiting());
    if (n < 0 && errno == EAGAIN) break;
    // Zero counts as a failure too, or this loop would spin without progress.
    if (n <= 0) {
      Fail(n < 0 ? std::strerror(errno) : "nothing written");
      return;
    }
    Head += static_cast<std::size_t>(n);
    Total += static_cast<std::size_t>(n);
  }
  if (Waiting() == 0) {
    Buffer.clear();
    Head = 0;
  } else if (Head > Buffer.size() / 2) {
    // Moves the rest down only once more than half is sent: with 600 of 1000 bytes gone, 400 are
    // moved. Small writes thus don't shift a long queue each time.
    Buffer.erase(0, Head);
    Head = 0;
  }
  const bool wait = Waiting() > 0;
  if (wait && !Writable) {
    Writable = std::make_unique<QSocketNotifier>(Out.Fd, QSocketNotifier::Write);
    QObject::connect(Writable.get(), &QSocketNotifier::activated, [this] {
      Flush();
      if (OnChange) OnChange();
    });
  }
  // On only while bytes wait; a descriptor with room would otherwise wake the loop again and
  // again.
  if (Writable) Writable->setEnabled(wait);
}

void TLineOutput::Abandon(const std::string& Reason) {
  if (!Failed() && Waiting() > 0) Fail(std::to_string(Waiting()) + " bytes not written: " + Reason);
}

void TLineOutput::GiveUp(const std::string& Reason) {
  if (!Failed()) Fail(Reason);
}

void TLineOutput::Fail(const std::string& Reason) {
  // A reason must not be empty, since its text is what marks the output as failed.
  Why = Reason;
  std::string().swap(Buffer);
  Head = 0;
  if (Writable) Writable->setEnabled(false);
  SayOnStandardErrorF("cardprobe: %s: %s", Name.c_str(), Why.c_str());
  if (OnChange) OnChange();
}

bool DeliverRest(QEventLoop& Loop, const std::vector<TLineOutput*>& Outputs, int StallMs,
                 const std::function<std::string()>& Stopped) {
  auto sum = [&](auto of) {
    std::size_t n = 0;
    for (const TLineOutput* o : Outputs) n += of(*o);
    return n;
  };
  auto waiting = [&] { return sum([](const TLineOutput& o) { return o.Waiting(); }); };
  auto written = [&] { return sum([](const TLineOutput& o) { return o.Written(); }); };
  auto failed = [&] { return sum([](const TLineOutput& o) { return std::size_t{o.Failed()}; }) > 0; };
  QTimer stalled;
  stalled.setSingleShot(true);
  QObject::connect(&stalled, &QTimer::timeout, &Loop, &QEventLoop::quit);
  stalled.start(StallMs);
  std::string stopped;
  for (std::size_t before = written(); waiting() > 0 && !failed() && stalled.isActive();) {
    if (!(stopped = Stopped()).empty()) break;
    Loop.exec();
    // Progress on one output restarts the wait for them all: with 2000 ms, a reader taking bytes
    // every 1500 ms is never given up on. Without progress the single-shot timer runs out and ends
    // the loop.
    if (written() != before) stalled.start(StallMs);
    before = written();
  }
  // Asked again because the loop may have ended before it could ask; a stop reason takes
  // precedence over the stall text.
  if (stopped.empty()) stopped = Stopped();
  const std::string why =
      !stopped.empty() ? stopped : "the reader took nothing for " + std::to_string(StallMs) + " ms";
  for (TLineOutput* o : Outputs) o->Abandon(why);
  return !failed();
}

std::unique_ptr<TLineOutput> StandardOutput() {
  return std::make_unique<TLineOutput>("standard output", WritableWithoutWaiting(STDOUT_FILENO));
}
