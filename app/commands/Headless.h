#pragma once
// cardprobe without a window: check, read, send and monitor on a core
// application (no display, no GUI plugin), with an exit status
// (run/ExitCodes.h).
#include "commands/CommandLine.h"
#include "soak/Picture.h"

// Runs one parsed command (help and version included) and returns its exit
// status. Makes the program's core application itself, or with --plot the
// one Pictures makes, which draws the picture at the end.
int RunHeadless(int& argc, char** argv, const TCommandLine& Line, const TPictureMaker* Pictures = nullptr);
