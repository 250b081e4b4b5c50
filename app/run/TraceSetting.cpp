/*
 * Passes a non-empty PELCOMM_TRACE to the component as its trace file.
 */
#include "run/TraceSetting.h"

#include <cstdlib>

#include "PelComm32.h"

void TraceFromEnvironment() {
  if (const char* trace = std::getenv("PELCOMM_TRACE"); trace && *trace) pelcomm::SetTraceFile(trace);
}
