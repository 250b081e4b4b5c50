#pragma once
// A file written a line at a time by a writer that must never wait (the
// trace): opened for appending without blocking, so a FIFO with no reader
// fails at once and a full one refuses a line instead of holding it;
// close-on-exec, above the standard descriptors.
#include <cstddef>

#include "Error.h"

namespace pelcomm::os {

inline constexpr const char* PlantedCall = "planted link";

class TLineFile {
 public:
  TLineFile() = default;
  ~TLineFile() { Close(); }
  TLineFile(const TLineFile&) = delete;
  TLineFile& operator=(const TLineFile&) = delete;

  bool IsOpen() const { return Fd >= 0; }
  // Created (0644) when missing. A link another user planted in a
  // world-writable folder is not followed: the error's call is then
  // PlantedCall.
  TStatus Open(const char* path) noexcept;
  void Close() noexcept;
  // A line end (when ended: the line before was torn), the text and its
  // line end, in one write, so O_APPEND keeps lines whole even across
  // processes and a pipe takes a line this short whole or not at all. A
  // FIFO whose reader has gone gives EPIPE, never SIGPIPE. The bytes
  // written, which may be fewer.
  TResult<std::size_t> WriteLine(bool endTorn, const char* text, std::size_t length) noexcept;

 private:
  int Fd = -1;
  bool Pipe = false;  // a FIFO: a write may raise SIGPIPE
};

}  // namespace pelcomm::os
