#pragma once
// check, read or send on several devices in one run: each device on a
// component of its own, all at the same time, one output line per device
// and event, then a summary line per device.
#include "commands/CommandLine.h"

// Inside the program's core application; returns the exit status: 0 when
// every device passed, 3 when one could not be opened, else 1.
int RunFleet(const TCommandLine& Line);
