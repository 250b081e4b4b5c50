#pragma once

// Switches the component's trace on when PELCOMM_TRACE names a file.
// Constructing a component clears the trace file name, so this comes after.
void TraceFromEnvironment();
