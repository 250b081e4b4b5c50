#pragma once
// The rounds on one reader: opens its port, sends the command, takes the
// first block after it as the reply, gives the round its verdict, and
// goes on at the plan's pace until its rounds or its time are done. A lost
// line fails its round and the port is opened again with a back-off.
//
// Runs on the thread that owns it, from its Qt event loop, and never
// waits inside a call: a command and the window drive it alike. Results
// come as they happen through OnRound; Summary() and Series() can be read
// at any time.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "PelComm32.h"
#include "run/Outcome.h"
#include "soak/Plan.h"
#include "soak/ReducedSeries.h"
#include "soak/Round.h"
#include "soak/Summary.h"

class TReaderSoak {
 public:
  using TClock = std::chrono::steady_clock;

  // Device: a path or URL as the component opens it (a usb: selector is
  // resolved before). Times are counted from RunStart.
  TReaderSoak(std::string Device, const TSoakPlan& Plan, TClock::time_point RunStart);
  ~TReaderSoak();
  TReaderSoak(const TReaderSoak&) = delete;
  TReaderSoak& operator=(const TReaderSoak&) = delete;

  // Each round once it has its verdict.
  std::function<void(const TRoundResult&)> OnRound;
  // The port opened (First: the run's first open), with the rate it runs at.
  std::function<void(bool First, std::uint32_t ActualRate)> OnOpened;
  // The line was lost (and will be opened again).
  std::function<void()> OnLineLost;
  // Once, when the reader is done (its rounds or time, Stop, a failed
  // first open).
  std::function<void()> OnFinished;

  // Opens the port and begins, its times counted from RunStart when given.
  // A first open that fails finishes the reader at once, with
  // OpenFailure() set and no rounds.
  void Start(std::optional<TClock::time_point> RunStart = std::nullopt);
  // Ends now; a round under way is not counted. Idempotent.
  void Stop();
  // Before Start: the name stands for no device, so nothing is opened; the
  // reader is done with this failure.
  void Refuse(const TOpenFailure& Why);

  bool Started() const { return State != EState::Idle; }
  bool Finished() const { return State == EState::Finished; }
  bool LineUp() const { return Up; }
  const std::string& Device() const { return Name; }
  // The reader's port, for what the line runs once opened.
  const pelcomm::TPelComm32& OpenPort() const { return Port; }
  // For people: the device, or the one COM1 stands for when none was named.
  std::string Label() const { return Name.empty() ? Port.DeviceToOpen() : Name; }
  const std::optional<TOpenFailure>& OpenFailure() const { return Failure; }
  const TSoakSummary& Summary() const { return Totals; }
  const TReducedSeries& Series() const { return Reduced; }
  std::uint64_t RoundsStarted() const { return RoundNumber; }

 private:
  enum class EState { Idle, Running, Finished };

  double MsSinceStart(TClock::time_point T) const;
  void Configure();
  bool TryOpen(bool First);
  void Step();
  void Schedule(TClock::time_point Now);
  void StartRound(TClock::time_point Now);
  void EndRound(bool Lost);
  void Received(const void* Buffer, std::uint16_t Length);
  void LineLost();
  void Finish();

  std::string Name;
  TSoakPlan Plan;
  TClock::time_point RunStart;
  std::optional<TClock::time_point> End;  // --for
  pelcomm::TPelComm32 Port;
  QObject Context;  // for what is posted to the loop
  QTimer Wake, Deadline;

  EState State = EState::Idle;
  bool Up = false;
  TClock::time_point NextDue, NextAttempt, LostAt;
  int BackoffMs = 0;  // the gap after the next failed attempt

  bool InRound = false;
  TClock::time_point SentAt, RoundStart;
  std::uint64_t RoundNumber = 0;
  TRoundResult Current;  // the round under way, or what waits for the next
  bool Replied = false;

  std::optional<TOpenFailure> Failure;
  TSoakSummary Totals;
  TReducedSeries Reduced;
};
