#pragma once

namespace pelcomm::os {

// The platform's debugger output: one line on standard error. It never
// waits: a line that standard error cannot take at once (a pipe nobody
// reads, a reader that has gone) is dropped.
void OutputDebugString(const char* text) noexcept;

}  // namespace pelcomm::os
