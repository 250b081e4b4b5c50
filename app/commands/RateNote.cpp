/*
 * Takes the reading of an open line, says any difference on standard error, and returns the
 * reading whole.
 */
#include "commands/RateNote.h"
#include "ports/DeviceText.h"
#include "run/StandardError.h"

TLineRunning SayLineRunning(const std::string& Device, const pelcomm::TPelComm32& Port) {
  TLineRunning line = LineRunningOf(Port);
  if (!line.Difference.empty())
    SayOnStandardErrorF("cardprobe: %s: %s", ports::DeviceText(Device).c_str(), line.Difference.c_str());
  return line;
}
