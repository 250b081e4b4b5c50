#pragma once
// Lines for standard output or a transcript, written from the GUI thread
// without ever waiting on the reader: what the descriptor does not take at
// once waits here, within a bound, and goes out when it becomes writable.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run/OutputDescriptor.h"

class QSocketNotifier;

// What may wait for a reader that is slower than the line: some seconds of
// the fastest line's output, so a reader that keeps up on average never
// meets it.
inline constexpr std::size_t LineOutputBound = std::size_t{1} << 20;

class TLineOutput {
 public:
  // Name is what messages call it ("standard output", "transcript FILE").
  TLineOutput(std::string Name, TOutputDescriptor Out, std::size_t Bound = LineOutputBound);
  ~TLineOutput();  // says once what was never written
  TLineOutput(const TLineOutput&) = delete;
  TLineOutput& operator=(const TLineOutput&) = delete;

  // Appends Text and writes what the descriptor takes now. Once the output
  // has failed, nothing more is written.
  void Write(std::string_view Text);

  // The first failure: a write error, or a reader that let the bound fill
  // up. Said once on standard error, as "cardprobe: NAME: REASON"; empty
  // while all is well.
  const std::string& Failure() const { return Why; }
  bool Failed() const { return !Why.empty(); }
  // Nothing waits to be written (and nothing failed).
  bool Done() const { return !Failed() && Waiting() == 0; }
  std::size_t Waiting() const { return Buffer.size() - Head; }
  std::size_t Written() const { return Total; }

  // Gives up on what waits, if anything does: a failure, "N bytes not
  // written: REASON".
  void Abandon(const std::string& Reason);
  // A failure found outside the writes (the file was removed), unless one
  // came first.
  void GiveUp(const std::string& Reason);

  // After every write from the loop and at a failure.
  std::function<void()> OnChange;

 private:
  void Flush();
  void Fail(const std::string& Reason);

  std::string Name;
  TOutputDescriptor Out;
  std::size_t Bound;
  std::string Buffer;
  std::size_t Head = 0;  // Buffer[Head..] waits
  std::size_t Total = 0;
  std::string Why;
  std::unique_ptr<QSocketNotifier> Writable;
};

// Standard output as a TLineOutput.
std::unique_ptr<TLineOutput> StandardOutput();

// How long the end of a run waits for a reader that takes nothing.
inline constexpr int OutputStallMs = 2000;

class QEventLoop;
// The end of a command: turns Loop (which each output's OnChange must quit)
// until every output has written what waits, one of them fails, the
// readers take nothing for StallMs, or Stopped gives a reason (another
// signal, say). What is left then is given up on. True when all was
// written and nothing failed.
bool DeliverRest(QEventLoop& Loop, const std::vector<TLineOutput*>& Outputs, int StallMs,
                 const std::function<std::string()>& Stopped);
