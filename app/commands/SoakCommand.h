#pragma once
// check, read or send repeated (--repeat, --for) on one device or many at
// once: every failed round listed as it comes (with --json every round),
// a progress line on a terminal, then a summary per device and one over
// all, and a JUnit report and a picture when asked.
#include "commands/CommandLine.h"
#include "soak/Picture.h"

// Inside the program's core application; returns the exit status: 0 when
// every device passed, 3 when one could not be opened, 1 otherwise; 4 for
// an output (or the report) that could not be written; 128+N for a signal.
// Pictures draws --plot; without it --plot is said to be impossible here.
int RunSoak(const TCommandLine& Line, const TPictureMaker* Pictures = nullptr);
