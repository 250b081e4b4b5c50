#pragma once
#include <functional>

namespace pelcomm::os {

// The platform's debugger output: one line, to where SetDebugSink sent it
// (standard error unless told otherwise). It never waits on standard
// error: a line it cannot take at once (a pipe nobody reads, a reader that
// has gone) is dropped.
void OutputDebugString(const char* text) noexcept;

// One line on standard error, as above: the default sink.
void DebugLineToStandardError(const char* text) noexcept;

// Sends later lines to sink, or nowhere when it is empty. Lines are handed
// to it one at a time; once this returns the previous sink is not called
// again. What the sink throws is dropped with its line.
void SetDebugSink(std::function<void(const char*)> sink);

}  // namespace pelcomm::os
