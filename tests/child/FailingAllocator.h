#pragma once
// Allocation failures on demand, for a child process of the tests: the
// program's operator new and malloc / calloc are replaced and hand on to
// the real allocator (the sanitizer's, in a sanitizer build) until armed.
// Linked into a program, not preloaded, so it works under the sanitizers.

namespace faults {

// From now on every allocation fails in the component's workers (threads
// named pelcomm-*), or in the calling thread only.
void FailInWorkers();
void FailInThisThread();
// From now on each worker refuses its Nth allocation (counted from 1,
// from now or from its start) and no other: every allocation site a worker
// reaches is met by some N.
void FailNthInWorkers(unsigned long n);
// Counts the allocations of each worker from now, refusing none.
void CountInWorkers();
// The most allocations one worker made since CountInWorkers or
// FailNthInWorkers.
unsigned long MostInAWorker();

// Every allocation succeeds again; how many were refused since arming.
unsigned long Disarm();

}  // namespace faults
