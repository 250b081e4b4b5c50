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

class TvReadThread : public TvCommThread {
 public:
  TvReadThread() : TvCommThread("pelcomm-rx") {}
  ~TvReadThread() override { Join(); }

 protected:
  void Execute() override;

 private:
  bool ArmRead();
  bool CompleteRead();
  bool DeliverBlock(const std::uint8_t* data, std::size_t count);
  bool PostBlock(void* block, std::size_t count);
  bool ArmErrorWait();
  bool HandleErrorEvent(bool retrieve);

  std::optional<os::TCommInput> Input;  // the read and error-wait requests
  std::uint8_t InputBuffer[ReadBufferSize];
  std::size_t ByteCount = 0;
  unsigned EventMask = 0;
};

}  // namespace pelcomm
