#pragma once
// After an open: says on standard error when the line does not run at the
// rate asked (the driver kept another, or the adapter cannot make it), and
// returns what it really runs at.
#include <string>

#include "PelComm32.h"
#include "ports/LineRate.h"
#include "run/LineRunning.h"

ports::TLineRate SayLineRate(const std::string& Device, unsigned Asked, unsigned ReadBack);
// The same from all the component read back of the open Port: one line,
// "cardprobe: DEVICE: " and the sentence, where the line is not as asked.
TLineRunning SayLineRunning(const std::string& Device, const pelcomm::TPelComm32& Port);
