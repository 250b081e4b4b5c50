#pragma once
// A soak over one reader or many, all at once, each on a port of its own:
// the readers' results as they come, their summaries and the one over
// all, and what ends the run early (Stop, the first failure past the
// allowance with StopOnFailure). The window and the commands drive it the
// same way:
//
//   TSoakRun run(devices, plan);
//   run.OnRound = [](std::size_t reader, const TRoundResult& r) { ... };
//   run.OnFinished = [] { ... };   // every reader is done
//   run.Start();                   // returns at once; the loop runs it
//   ... run.Reader(i).Summary(), run.Overall(), run.Stop() ...
//
// Everything happens on the thread that owns it, from its event loop.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "soak/ReaderSoak.h"

class TSoakRun {
 public:
  TSoakRun(const std::vector<std::string>& Devices, const TSoakPlan& Plan);
  TSoakRun(const TSoakRun&) = delete;
  TSoakRun& operator=(const TSoakRun&) = delete;

  std::function<void(std::size_t Reader, const TRoundResult& Round)> OnRound;
  std::function<void(std::size_t Reader, bool First, std::uint32_t ActualRate)> OnOpened;
  std::function<void(std::size_t Reader)> OnLineLost;
  std::function<void(std::size_t Reader)> OnReaderFinished;
  std::function<void()> OnFinished;  // once, when every reader is done

  void Start();
  void Stop();  // every reader ends now; OnFinished follows at once

  bool Finished() const { return Done == Readers.size() && Started; }
  std::size_t Size() const { return Readers.size(); }
  TReaderSoak& Reader(std::size_t I) { return *Readers[I]; }
  const TReaderSoak& Reader(std::size_t I) const { return *Readers[I]; }
  const TSoakPlan& Plan() const { return ThePlan; }

  // Opened, and no more failed rounds than the plan allows.
  bool ReaderPassed(std::size_t I) const;
  bool Passed() const;
  // Some reader's first open failed.
  bool AnyUnopened() const;
  // StopOnFailure ended the run.
  bool StoppedOnFailure() const { return FailedFast; }
  TSoakSummary Overall() const;
  // Every reader's rounds so far, counted as they come: what a progress
  // line shows, without merging the readers' summaries each time.
  struct TTally {
    std::uint64_t Rounds = 0, Passed = 0;
    TTimeHistogram Times;
  };
  const TTally& Tally() const { return Running; }
  std::uint64_t RoundsDone() const;
  double ElapsedMs() const;
  TReaderSoak::TClock::time_point StartTime() const { return Begin; }

 private:
  void ReaderDone(std::size_t I);

  TSoakPlan ThePlan;
  TReaderSoak::TClock::time_point Begin;
  std::vector<std::unique_ptr<TReaderSoak>> Readers;
  TTally Running;
  std::size_t Done = 0;
  bool Started = false, FailedFast = false, Stopping = false;
};
