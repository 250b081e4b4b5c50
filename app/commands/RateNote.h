#pragma once
// After an open: says on standard error when the line does not run as
// asked (the driver kept another setting, or the adapter cannot make the
// rate), and returns what it really runs.
#include <string>

#include "PelComm32.h"
#include "run/LineRunning.h"

// From all the component read back of the open Port: one line,
// "cardprobe: DEVICE: " and the sentence, where the line is not as asked.
TLineRunning SayLineRunning(const std::string& Device, const pelcomm::TPelComm32& Port);
