#include "commands/RateNote.h"
#include "run/StandardError.h"

#include <cstdio>

ports::TLineRate SayLineRate(const std::string& Device, unsigned Asked, unsigned ReadBack) {
  // The tty reads back the rate asked even where the adapter cannot make
  // it; where the driver is known, its note says why in place of the bare
  // read-back.
  ports::TLineRate rate = ports::LineRateOf(Device, Asked, ReadBack);
  if (!rate.Note.empty())
    SayOnStandardErrorF("cardprobe: %s: %s", Device.c_str(), rate.Note.c_str());
  else if (ReadBack != Asked)
    SayOnStandardErrorF("cardprobe: the driver runs %s at %u bits per second, not %u", Device.c_str(), ReadBack,
                        Asked);
  return rate;
}

TLineRunning SayLineRunning(const std::string& Device, const pelcomm::TPelComm32& Port) {
  TLineRunning line = LineRunningOf(Port);
  if (!line.Difference.empty()) SayOnStandardErrorF("cardprobe: %s: %s", Device.c_str(), line.Difference.c_str());
  return line;
}
