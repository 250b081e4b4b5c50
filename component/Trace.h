#pragma once
// The unit-wide diagnostic trace: silent unless TraceFileName is set.
//
// The trace never holds up the port: the file is opened and written
// without waiting, under a lock held for nothing else, and a line it
// cannot take at once (a FIFO with no reader or a full one, a reader that
// has gone, a full disk) is dropped and counted. Standard error hears once
// that the file cannot be opened, once that lines are being dropped, and
// the number dropped when the name changes or the unit shuts down. No
// trace call allocates or throws.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "os/LineFile.h"

namespace pelcomm {

// The name, and the file it names once a line has been written to it;
// read by every thread that traces, so it is guarded.
class TTraceFileName {
 public:
  TTraceFileName() = default;
  TTraceFileName(const TTraceFileName&) = delete;
  TTraceFileName& operator=(const TTraceFileName&) = delete;

  // A new name starts afresh: the file is opened anew at its first line,
  // so a file removed or replaced meanwhile is not written to through a
  // stale descriptor.
  TTraceFileName& operator=(const std::string& name);
  std::string str() const;
  bool empty() const { return !Set.load(std::memory_order_acquire); }
  void clear() noexcept { Switch(std::string()); }

  // Length bytes of text and a line end, in one write, appended.
  void WriteLine(const char* text, std::size_t length) noexcept;

 private:
  void Switch(std::string name) noexcept;
  // Opens the file unless a failed open was tried too recently.
  bool OpenLocked(char* report, std::size_t reportSize) noexcept;

  mutable std::mutex Lock;
  std::string Name;
  std::atomic<bool> Set{false};  // lets a silent trace return without locking
  os::TLineFile File;
  std::int64_t OpenAgainAtMs = 0;  // a failed open is tried again from then on
  std::uint64_t Dropped = 0;       // lines lost for this name
  bool OpenReported = false, DropReported = false;
  bool Torn = false;  // part of a line went out: the next one starts on a line of its own
  bool Reopen = false;  // the name has changed since File was opened
};

extern TTraceFileName TraceFileName;

inline constexpr std::size_t TraceLineLimit = 1023;

void TraceLine(const char* text) noexcept;
inline void TraceLine(const std::string& text) noexcept { TraceLine(text.c_str()); }
// Text followed by the number in decimal, as "Unexpected comm event 4".
void TraceLine(const char* text, long long number) noexcept;
void TraceError(int code, const char* prefix = nullptr) noexcept;

// The system's text for an errno code, or nullptr when it has none.
const char* SystemErrorText(int code) noexcept;

}  // namespace pelcomm
