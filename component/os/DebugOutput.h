#pragma once

namespace pelcomm::os {

// The platform's debugger output: one line on standard error.
void OutputDebugString(const char* text);

}  // namespace pelcomm::os
