/*
 * Makes one TReaderSoak for each device and joins their callbacks into those of the run. Each
 * round passes through the OnRound hook, which keeps the tally, tells the owner and may stop the
 * run. Readers that end are counted in ReaderDone, and the last one sets off OnFinished. The
 * owner's callbacks have to be set before Start, which can call them itself.
 */
#include "soak/SoakRun.h"

TSoakRun::TSoakRun(const std::vector<std::string>& Devices, const TSoakPlan& Plan)
    : ThePlan(Plan), Begin(TReaderSoak::TClock::now()) {
  for (const std::string& device : Devices) Readers.push_back(std::make_unique<TReaderSoak>(device, ThePlan, Begin));
  for (std::size_t i = 0; i < Readers.size(); ++i) {
    TReaderSoak& r = *Readers[i];
    // The hooks hold this and the reader's index, so the order of Readers must not change once
    // they are set.
    r.OnRound = [this, i](const TRoundResult& round) {
      // Counted before the owner is told, so Tally() in its callback already includes this round.
      ++Running.Rounds;
      Running.Passed += round.Passed();
      if (round.RttMs) Running.Times.Add(*round.RttMs);
      if (OnRound) OnRound(i, round);
      // The allowance is for each reader by itself: with MaxFailures at 2, the run ends once one
      // reader has counted 3.
      if (ThePlan.StopOnFailure && !round.Passed() && Readers[i]->Summary().Failures() > ThePlan.MaxFailures &&
          !Stopping) {
        FailedFast = true;
        Stop();
      }
    };
    r.OnOpened = [this, i](bool first, std::uint32_t rate) {
      if (OnOpened) OnOpened(i, first, rate);
    };
    r.OnLineLost = [this, i] {
      if (OnLineLost) OnLineLost(i);
    };
    r.OnFinished = [this, i] { ReaderDone(i); };
  }
}

// Every reader opens before any round goes out, so the readers start
// together and the first open of the last does not lag the others.
void TSoakRun::Start() {
  if (Started) return;
  Started = true;
  Begin = TReaderSoak::TClock::now();
  // No reader will ever reach ReaderDone here, so the end is told directly.
  if (Readers.empty()) {
    if (OnFinished) OnFinished();
    return;
  }
  for (std::size_t i = 0; i < Readers.size(); ++i) {
    if (Readers[i]->Finished())
      ReaderDone(i);  // refused before the start
    else
      Readers[i]->Start(Begin);
  }
}

void TSoakRun::Stop() {
  if (Stopping) return;
  // Set before the loop, so a callback that calls Stop again returns at once.
  Stopping = true;
  for (auto& r : Readers) {
    if (!r->Started()) {
      r->Stop();
      // Readers lie side by side in the vector, so the distance from its start is the index.
      ReaderDone(static_cast<std::size_t>(&r - Readers.data()));
    } else {
      r->Stop();
    }
  }
}

void TSoakRun::ReaderDone(std::size_t I) {
  ++Done;
  if (OnReaderFinished) OnReaderFinished(I);
  if (Done == Readers.size() && OnFinished) OnFinished();
}

bool TSoakRun::ReaderPassed(std::size_t I) const {
  const TReaderSoak& r = *Readers[I];
  // The first two tests keep a reader that never ran from passing on its zero failures.
  return !r.OpenFailure() && r.Started() && r.Summary().Failures() <= ThePlan.MaxFailures;
}

bool TSoakRun::Passed() const {
  for (std::size_t i = 0; i < Readers.size(); ++i)
    if (!ReaderPassed(i)) return false;
  return true;
}

bool TSoakRun::AnyUnopened() const {
  for (const auto& r : Readers)
    if (r->OpenFailure()) return true;
  return false;
}

TSoakSummary TSoakRun::Overall() const {
  TSoakSummary all;
  for (const auto& r : Readers) all.Merge(r->Summary());
  return all;
}

std::uint64_t TSoakRun::RoundsDone() const {
  std::uint64_t n = 0;
  for (const auto& r : Readers) n += r->Summary().Rounds();
  return n;
}

double TSoakRun::ElapsedMs() const {
  // Start sets Begin anew; until then the time counts from the construction.
  return std::chrono::duration<double, std::milli>(TReaderSoak::TClock::now() - Begin).count();
}
