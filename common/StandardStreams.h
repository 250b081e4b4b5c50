#pragma once
// A launcher may start the program with standard input, output or error
// closed. Left so, the first descriptors anything opens (the toolkit's, the
// serial device, the virtual reader's pseudo-terminal) would take those
// numbers, and every warning would go to whatever landed on 2.

// Opens /dev/null on each of 0, 1 and 2 that is closed: for reading on 0,
// for writing on 1 and 2. Must run before anything else opens a descriptor.
// Where /dev/null cannot be opened the number stays closed; the component
// keeps its own descriptors off 0 to 2 in any case.
void OpenClosedStandardStreams();
