#pragma once
// The receive worker: keeps a read and a line-error wait outstanding and
// posts every block, or a text for every line error, to the window.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "CommThread.h"
#include "PelCommTypes.h"
#include "os/CommIo.h"

namespace pelcomm {

// How a step of the worker ended. Failed: Failure says why.
enum class TStep { Done, Stopped, Failed };

class TvReadThread : public TvCommThread {
 public:
  TvReadThread() : TvCommThread("pelcomm-rx") {}
  ~TvReadThread() override { Join(); }

 protected:
  void Execute() override;

 private:
  // The one place a step's end decides whether the worker goes on: a
  // stopped step ends it with "Time to Exit", a failed one gives up.
  bool GoOn(TStep step, const char* prefix);
  TStep Failed(const os::TError& error);

  // The trace lines of arming one request: a failed start, one left
  // pending, one completed at once.
  struct TArmLines {
    const char* Failed;
    const char* Pending;
    const char* AtOnce;
  };
  template <class TStart, class TCompleted>
  TStep Arm(const TArmLines& lines, TStart start, TCompleted completed);

  TStep AwaitRoom();
  TStep ArmRead();
  TStep CompleteRead();
  TStep DeliverBlock(const std::uint8_t* data, std::size_t count);
  os::TStatus PostBlock(void* block, std::size_t count, std::size_t blockSize, bool wake = true);
  TStep ArmErrorWait();
  TStep CompleteErrorWait();  // a completed error wait: its result, then HandleErrorEvent
  TStep HandleErrorEvent();   // the error word as a text block

  std::optional<os::TCommInput> Input;  // the read and error-wait requests
  std::uint8_t InputBuffer[ReadBufferSize];
  std::size_t ByteCount = 0;
  unsigned EventMask = 0;
  os::TError Failure;  // why the last failed step failed
};

}  // namespace pelcomm
