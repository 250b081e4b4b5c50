// The program's say over the component's debugger output.
#include "PelComm32.h"
#include "os/DebugOutput.h"

namespace pelcomm {

void SetDebugOutput(TDebugOutput Output) { os::SetDebugSink(std::move(Output)); }

void StandardErrorDebugOutput(const char* Line) { os::DebugLineToStandardError(Line); }

}  // namespace pelcomm
