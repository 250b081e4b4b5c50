#pragma once

namespace pelcomm::os {

// The GUI thread's "process messages": dispatches what is waiting. With
// waitMs > 0 it first sleeps in the event loop until something arrives or
// waitMs pass, so a caller that loops until a deadline never spins.
void ProcessMessages(int waitMs);

}  // namespace pelcomm::os
