#pragma once
// The component's debugger output ("Time to Exit" at every close) is for a
// developer: the program shows it only when asked, with --debug or
// PELCOMM_DEBUG=1. The trace's own reports ("trace: ...", lines it could
// not write) go to standard error either way: whoever set PELCOMM_TRACE
// asked for the trace. Both through the program's own standard error
// (StandardError.h), so after TakeStandardError. A library user keeps the
// component's default, every line on standard error.
void DebugOutputFromSetting(bool Asked);

// PELCOMM_DEBUG=1.
bool DebugAskedByEnvironment();
