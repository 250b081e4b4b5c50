#pragma once
// SIGINT, SIGTERM and SIGHUP as events of the loop, so that a run stopped
// by one closes the port and gives the line back before the program goes.
#include <QSocketNotifier>

#include <functional>
#include <memory>

class TStopSignals {
 public:
  TStopSignals() = default;
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Blocks the signals and reads them from a signalfd; OnSignal runs on the
  // loop for each that comes. Called before the component starts its
  // workers, so they inherit the mask and only the loop hears of a signal.
  // False when that cannot be done.
  bool Watch(std::function<void()> OnSignal);

  int First() const { return FirstSignal; }  // 0 until one came
  int Count() const { return Received; }

 private:
  std::unique_ptr<QSocketNotifier> Notifier;
  int Fd = -1;
  int FirstSignal = 0, Received = 0;
};
