#include "DebugOutput.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "Error.h"
#include "PipeWrite.h"

namespace pelcomm::os {

namespace {

// Well under PIPE_BUF: a pipe that reports room takes a line this long whole.
constexpr std::size_t LineLimit = 1023;

// Never destroyed: a worker that was let go may still say a line while the
// program's statics go away. Made in storage of its own, not on the heap:
// the first line may come from a worker when no memory is to be had, and
// its caller promises not to throw.
struct TSink {
  std::mutex Lock;  // held while a line is handed over
  std::function<void(const char*)> Proc = DebugLineToStandardError;
};
TSink& Sink() noexcept {
  alignas(TSink) static unsigned char storage[sizeof(TSink)];
  static TSink* sink = new (storage) TSink;
  return *sink;
}

}  // namespace

void DebugLineToStandardError(const char* text) noexcept {
  // Standard error is shared with the rest of the program, so it cannot be
  // made non-blocking; a pipe reports room only when a line this short
  // fits, and a pipe whose reader has gone reports an error instead.
  // Our threads look and write one at a time, or two could both see room
  // for one line and the second wait in its write.
  static std::mutex Lock;
  std::lock_guard<std::mutex> g(Lock);
  pollfd pf{STDERR_FILENO, POLLOUT, 0};
  if (Retry([&] { return ::poll(&pf, 1, 0); }) != 1 || (pf.revents & (POLLERR | POLLNVAL)) ||
      !(pf.revents & POLLOUT))
    return;
  if (!text) text = "";
  std::size_t length = ::strnlen(text, LineLimit);
  // One write, so lines from several threads never mix.
  iovec pieces[2] = {{const_cast<char*>(text), length}, {const_cast<char*>("\n"), 1}};
  WriteWithoutSigpipe(STDERR_FILENO, pieces, 2);
}

void OutputDebugString(const char* text) noexcept {
  TSink& sink = Sink();
  std::lock_guard<std::mutex> g(sink.Lock);
  if (!sink.Proc) return;
  try {
    sink.Proc(text ? text : "");
  } catch (...) {
  }
}

void SetDebugSink(std::function<void(const char*)> sink) {
  TSink& s = Sink();
  std::lock_guard<std::mutex> g(s.Lock);
  s.Proc = std::move(sink);
}

}  // namespace pelcomm::os
