#pragma once
// The transmit worker: takes blocks from its queue one at a time and writes
// each whole, staying responsive to the stop signal.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "CommThread.h"
#include "os/CommIo.h"
#include "os/ThreadQueue.h"

namespace pelcomm {

class TvWriteThread : public TvCommThread {
 public:
  // The queue exists from construction, so a post right after the port
  // opens is never refused.
  TvWriteThread();
  ~TvWriteThread() override { Join(); }

  // The platform's PostThreadMessage; false once the worker has ended.
  bool PostThreadMessage(unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam);
  bool WriteBlock(const std::uint8_t* data, std::size_t count);
  // Why the queue could not be made (no descriptor for its wake-up, say):
  // a worker without one could take no request at all.
  os::TStatus QueueStatus() const { return QueueError; }

 protected:
  void Execute() override;
  void Unwound(bool outOfMemory) noexcept override;

 private:
  bool AwaitRequest();
  bool WriteFailed(const os::TError& error, const char* prefix);
  os::TThreadQueue MessageQueue;
  os::TError QueueError;
  std::optional<os::TCommOutput> Output;  // the write request
};

}  // namespace pelcomm
