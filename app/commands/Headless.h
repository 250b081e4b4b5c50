#pragma once
// cardprobe without a window: check, read, send and monitor on a core
// application (no display, no GUI plugin), with an exit status.
#include "commands/CommandLine.h"

// Exit statuses of the commands.
inline constexpr int ExitSettled = 0;
inline constexpr int ExitNotSettled = 1;  // no reply, no status, another status, the line lost
inline constexpr int ExitUsage = 2;
inline constexpr int ExitNoPort = 3;
// Standard output or the transcript could not be written (a full disk, a
// closed pipe, an I/O error, a reader that does not keep up): the record
// is not whole, whatever the reader answered.
inline constexpr int ExitOutput = 4;

// How long the end of a run waits for a reader that takes nothing.
inline constexpr int OutputStallMs = 2000;

// Runs one parsed command (help and version included) and returns its exit
// status. Makes the program's core application itself.
int RunHeadless(int& argc, char** argv, const TCommandLine& Line);

// A usage error: the message and a pointer to --help on standard error.
int UsageError(const std::string& Message);
