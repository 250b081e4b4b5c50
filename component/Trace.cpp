#include "Trace.h"

#include <cstdio>
#include <cstring>

#include "PelComm32.h"
#include "PlantedLink.h"
#include "os/DebugOutput.h"
#include "os/Error.h"
#include "os/Tick.h"

namespace pelcomm {

TTraceFileName TraceFileName;

namespace {
// The unit's shutdown clears the name once more. Defined last, so it is
// destroyed first: a worker still tracing then finds the trace silent
// instead of a file object that is gone.
struct TTraceShutdown {
  ~TTraceShutdown() { TraceFileName.clear(); }
} TraceShutdown;

// A file that cannot be opened (a FIFO nobody reads yet) is tried again at
// a later line, but no more often than this.
constexpr std::int64_t OpenRetryMs = 100;
constexpr std::size_t ReportSize = 512;

const char* ReasonText(int code) noexcept {
  const char* text = SystemErrorText(code);
  return text ? text : "unknown error";
}

// A trace line built on the stack, cut at the limit.
struct TLineText {
  char Text[TraceLineLimit + 1];
  std::size_t Length = 0;
  void Add(const char* s) noexcept {
    if (!s) return;
    std::size_t n = ::strnlen(s, TraceLineLimit - Length);
    std::memcpy(Text + Length, s, n);
    Length += n;
    Text[Length] = 0;
  }
};
}  // namespace

TTraceFileName& TTraceFileName::operator=(const std::string& name) {
  Switch(name);
  return *this;
}

std::string TTraceFileName::str() const {
  std::lock_guard<std::mutex> g(Lock);
  return Name;
}

// Switched to another name, the old file stays open until the next line,
// which closes it and opens the new one: that line takes back its number,
// so a program short of descriptors does not lose its trace to a switch.
// Switched off, it is let go at once: no line may ever come to close it,
// and a FIFO's reader would wait for its end for as long as we run.
void TTraceFileName::Switch(std::string name) noexcept {
  std::string old;
  std::uint64_t dropped;
  {
    std::lock_guard<std::mutex> g(Lock);
    old.swap(Name);
    Name.swap(name);
    Reopen = true;
    if (Name.empty() && File.IsOpen()) {
      File.Close();
      Reopen = false;
    }
    dropped = Dropped;
    Dropped = 0;
    OpenAgainAtMs = 0;
    OpenReported = DropReported = Torn = false;
    Set.store(!Name.empty(), std::memory_order_release);
  }
  if (dropped > 0) {
    char report[ReportSize];
    std::snprintf(report, sizeof report, "trace: %llu lines dropped for %s",
                  static_cast<unsigned long long>(dropped), old.c_str());
    os::OutputDebugString(report);
  }
}

void SetTraceFile(const std::string& path) { TraceFileName = path; }

bool TTraceFileName::OpenLocked(char* report, std::size_t reportSize) noexcept {
  const std::int64_t now = os::MonotonicMs();
  if (now < OpenAgainAtMs) return false;
  if (os::TStatus opened = File.Open(Name.c_str()); !opened) {
    OpenAgainAtMs = now + OpenRetryMs;
    if (!OpenReported) {
      OpenReported = true;
      const bool planted = std::strcmp(opened.Error.Call, os::PlantedCall) == 0;
      std::snprintf(report, reportSize, "trace: cannot write to %s: %s", Name.c_str(),
                    planted ? links::PlantedLinkText : ReasonText(opened.Error.Code));
    }
    return false;
  }
  return true;
}

void TTraceFileName::WriteLine(const char* text, std::size_t length) noexcept {
  if (empty()) return;
  char report[ReportSize];
  report[0] = 0;
  {
    std::lock_guard<std::mutex> g(Lock);
    if (Name.empty()) return;
    if (Reopen) {
      File.Close();
      Reopen = false;
    }
    if (!File.IsOpen() && !OpenLocked(report, sizeof report)) {
      ++Dropped;
    } else {
      const std::size_t lead = Torn ? 1 : 0;
      const os::TResult<std::size_t> n = File.WriteLine(Torn, text, length);
      const int error = n.Error.Code;
      if (n && n.Value == lead + length + 1) {
        Torn = false;
      } else {
        if (n) Torn = n.Value > lead;
        ++Dropped;
        if (!DropReported) {
          DropReported = true;
          std::snprintf(report, sizeof report, "trace: %s cannot take a line at once (%s); such lines are dropped",
                        Name.c_str(), error ? ReasonText(error) : "only part of it was written");
        }
      }
    }
  }
  if (report[0]) os::OutputDebugString(report);
}

void TraceLine(const char* text) noexcept {
  if (TraceFileName.empty()) return;
  if (!text) text = "";
  TraceFileName.WriteLine(text, std::strlen(text));
}

void TraceLine(const char* text, long long number) noexcept {
  if (TraceFileName.empty()) return;
  TLineText line;
  line.Add(text);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lld", number);
  line.Add(digits);
  TraceFileName.WriteLine(line.Text, line.Length);
}

const char* SystemErrorText(int code) noexcept { return ::strerrordesc_np(code); }

void TraceError(int code, const char* prefix) noexcept {
  if (TraceFileName.empty()) return;
  TLineText line;
  line.Add(prefix);
  if (const char* text = SystemErrorText(code)) {
    line.Add("GetLastError returned: \"");
    line.Add(text);
    line.Add("\"");
  } else {
    line.Add("Out of memory");
  }
  TraceFileName.WriteLine(line.Text, line.Length);
}

}  // namespace pelcomm
