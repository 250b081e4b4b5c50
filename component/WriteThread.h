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

// What may wait for the transmit worker: the platform's posted-message
// limit, and 16 MiB of data. At the fastest rate a port is set to
// (256000 bit/s) that is some eleven minutes of line time, far past any
// reply a sender waits for, so only a sender that has lost its peer
// (nobody reads, flow control holds the line) meets it; it then costs a
// bounded amount of memory, and a close frees it at once. Past it a send
// fails as any refused post does.
inline constexpr std::size_t WriteQueueMessages = 10000;
inline constexpr std::size_t WriteQueueBytes = std::size_t{16} << 20;

class TvWriteThread : public TvCommThread {
 public:
  // The queue exists from construction, so a post right after the port
  // opens is never refused.
  TvWriteThread();
  ~TvWriteThread() override { Join(); }

  // The platform's PostThreadMessage; false once the worker has ended, and
  // while the queue holds as much as it may (see WriteQueueBytes).
  bool PostThreadMessage(unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam);
  // Why the queue could not be made (no descriptor for its wake-up, say):
  // a worker without one could take no request at all.
  os::TStatus QueueStatus() const { return QueueError; }
  // Later posts fail; the worker finds nothing more to write.
  void ReleaseQueued() noexcept override { MessageQueue.Close(); }

 protected:
  void Execute() override;
  void Unwound(bool outOfMemory) noexcept override;

 private:
  bool AwaitRequest();
  bool WriteBlock(const std::uint8_t* data, std::size_t count);
  bool WriteFailed(const os::TError& error, const char* prefix);
  os::TThreadQueue MessageQueue;
  os::TError QueueError;
  std::optional<os::TCommOutput> Output;  // the write request
};

}  // namespace pelcomm
