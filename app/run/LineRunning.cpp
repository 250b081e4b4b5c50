#include "run/LineRunning.h"

TLineRunning LineRunningOf(const pelcomm::TPelComm32& Port, const std::string& Sys) {
  TLineRunning line;
  const pelcomm::TLineReadBack back = Port.ActualLine();
  // The tty reads back the rate asked even where the adapter cannot make it.
  line.Rate = ports::LineRateOf(Port.DeviceToOpen(), Port.AskedLine().BitsPerSecond, Port.ActualBaudRate(), Sys);
  line.Difference = pelcomm::LineDifference(Port.AskedLine(), back, line.Rate.Note);
  return line;
}
