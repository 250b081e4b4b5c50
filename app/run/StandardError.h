#pragma once
// The program's lines for standard error, from any thread, never waiting on
// its reader: a pipe nobody reads, a terminal held by Ctrl+S or a reader
// that stopped must not stop the window, a worker or the wait for a
// signal. A line goes out whole at once, or it is dropped and counted; the
// count is said in front of the next line that goes out, and at the end:
// "cardprobe: standard error: N lines dropped (it took none of them at once)".
// A line longer than a pipe takes whole (PIPE_BUF) is cut, and says so.
// Nothing here takes memory from the heap.
#include <cstdint>
#include <string_view>

// At the start of main, before anything writes: standard error through a
// description of the program's own, made non-blocking, so the one it
// shares with the shell is left as it is; Qt's messages and the
// component's own lines ("Time to Exit", the trace's reports) come here too.
// Until then (and where no description of our own can be had) a line is
// written only when poll says a pipe has room for it.
void TakeStandardError();

// One line; the line end is added.
void SayOnStandardError(std::string_view Line) noexcept;
// The same, formatted as printf does.
void SayOnStandardErrorF(const char* Format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Lines dropped since the last count that went out.
std::uint64_t StandardErrorDropped() noexcept;

// At the end of the program: the count, if lines were dropped, once more.
void SayStandardErrorDropped() noexcept;
