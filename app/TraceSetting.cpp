/*
 * Sets the component's trace file from PELCOMM_TRACE, unless unset or empty.
 */
#include "TraceSetting.h"

#include <cstdlib>

#include "Trace.h"

void TraceFromEnvironment() {
  if (const char* trace = std::getenv("PELCOMM_TRACE"); trace && *trace) pelcomm::TraceFileName = trace;
}
