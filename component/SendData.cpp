#include <cerrno>
#include <cstdint>

#include "Block.h"
#include "PelComm32.h"
#include "PelComm32Private.h"
#include "PelCommTypes.h"
#include "Trace.h"
#include "WriteThread.h"
#include "os/MessageLoop.h"
#include "os/Tick.h"

namespace pelcomm {

bool TPelComm32::SendData(const void* Buffer, std::uint16_t Length) {
  const std::unique_ptr<TvWriteThread>& WriteThread = D->WriteThread;
  if (!WriteThread) {
    TraceLine("Write thread not created");
    return false;
  }
  void* block = AllocDataBlock(Buffer, Length);
  if (!block) {
    TraceError(ENOMEM, "LocalAlloc: ");
    return false;
  }
  // Refused as well while the worker's queue holds all it may (a peer that
  // does not read): the caller hears of it at once, without a wait.
  if (!WriteThread->PostThreadMessage(COMM_MSG_WRITE, Length, reinterpret_cast<std::uintptr_t>(block))) {
    TraceLine("Failed to Post to Write thread. ");
    LocalFree(block);
    return false;
  }

  // The tick is read before messages are processed and the loop makes at
  // least one pass. Between passes it sleeps in the event loop until a
  // message arrives or the delay is over, instead of spinning on the tick.
  // Nothing of the component is touched after a pass: a handler may even
  // have closed the port or destroyed the component.
  const std::int32_t delay = ReceDelay;
  const std::uint32_t t0 = os::GetTickCount();
  for (;;) {
    const std::uint32_t t = os::GetTickCount();
    const std::int32_t elapsed = static_cast<std::int32_t>(t - t0);
    const std::int64_t left = static_cast<std::int64_t>(delay) - elapsed;
    os::ProcessMessages(left > 0 ? static_cast<int>(left) : 0);
    if (elapsed >= delay) break;
  }
  return true;
}

}  // namespace pelcomm
