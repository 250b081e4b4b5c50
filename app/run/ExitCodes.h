#pragma once
// The program's exit statuses, one table for every face: a single run, a
// run on several devices, the list, a usage error, and the window's own
// refusals before it opens.
inline constexpr int ExitSettled = 0;
inline constexpr int ExitNotSettled = 1;  // no reply, no status, another status, the line lost
inline constexpr int ExitUsage = 2;       // the command line, a transcript, no device named
inline constexpr int ExitNoPort = 3;
// Standard output or the transcript could not be written (a full disk, a
// closed pipe, an I/O error, a reader that does not keep up): the record
// is not whole, whatever the reader answered.
inline constexpr int ExitOutput = 4;
// Stopped by a signal before the run was settled: 128 + the signal, as a
// shell reports it.
constexpr int ExitBySignal(int Signal) { return 128 + Signal; }
