#include "Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PelComm32.h"
#include "os/Error.h"

namespace pelcomm {

TTraceFileName TraceFileName;
TTraceFile TraceFile;

namespace {
// The unit's shutdown clears the name once more. Defined last, so it is
// destroyed first: a worker still tracing then finds the trace silent
// instead of a file object that is gone.
struct TTraceShutdown {
  ~TTraceShutdown() { TraceFileName.clear(); }
} TraceShutdown;
}  // namespace

TTraceFileName& TTraceFileName::operator=(const std::string& name) {
  std::lock_guard<std::mutex> g(Lock);
  Name = name;
  ++Generation;
  Set = !name.empty();
  return *this;
}

std::string TTraceFileName::str() const {
  std::lock_guard<std::mutex> g(Lock);
  return Name;
}

std::string TTraceFileName::str(unsigned& generation) const {
  std::lock_guard<std::mutex> g(Lock);
  generation = Generation;
  return Name;
}

bool TTraceFileName::empty() const { return !Set; }

void SetTraceFile(const std::string& path) { TraceFileName = path; }

TTraceFile::~TTraceFile() {
  if (Fd >= 0) ::close(Fd);
}

bool TTraceFile::WriteLine(const std::string& name, unsigned generation, const std::string& line) {
  std::lock_guard<std::mutex> g(Lock);
  if (Fd < 0 || generation != OpenGeneration) {
    if (Fd >= 0) ::close(Fd);
    Fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    OpenGeneration = generation;
    if (Fd < 0) return false;
  }
  std::string whole = line + '\n';
  // One write per line: O_APPEND keeps lines whole even across processes.
  const char* p = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    ssize_t n = os::Retry([&] { return ::write(Fd, p, left); });
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void TraceLine(const char* text) {
  if (TraceFileName.empty()) return;
  unsigned generation;
  std::string name = TraceFileName.str(generation);
  if (name.empty()) return;
  // A failing trace must not take a worker down with it, so it is reported
  // on standard error instead of being raised.
  if (!TraceFile.WriteLine(name, generation, text ? text : ""))
    std::fprintf(stderr, "trace: cannot write to %s: %s\n", name.c_str(), std::strerror(errno));
}

const char* SystemErrorText(int code) { return ::strerrordesc_np(code); }

void TraceError(int code, const char* prefix) {
  if (TraceFileName.empty()) return;
  std::string line = prefix ? prefix : "";
  if (const char* text = SystemErrorText(code)) {
    line += "GetLastError returned: \"";
    line += text;
    line += '"';
  } else {
    line += "Out of memory";
  }
  if (line.size() > TraceLineLimit) line.resize(TraceLineLimit);
  TraceLine(line);
}

}  // namespace pelcomm
