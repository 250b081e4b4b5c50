#include "commands/RateNote.h"

#include <cstdio>

ports::TLineRate SayLineRate(const std::string& Device, unsigned Asked, unsigned ReadBack) {
  if (ReadBack != Asked)
    std::fprintf(stderr, "cardprobe: the driver runs %s at %u bits per second, not %u\n", Device.c_str(), ReadBack,
                 Asked);
  // The tty reads back the rate asked even where the adapter cannot make it.
  ports::TLineRate rate = ports::LineRateOf(Device, ReadBack);
  if (!rate.Note.empty()) std::fprintf(stderr, "cardprobe: %s: %s\n", Device.c_str(), rate.Note.c_str());
  return rate;
}
