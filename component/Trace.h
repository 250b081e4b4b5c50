#pragma once
// The unit-wide diagnostic trace: silent unless TraceFileName is set.
#include <atomic>
#include <mutex>
#include <string>

namespace pelcomm {

// Read by every thread that traces, so it is guarded.
class TTraceFileName {
 public:
  TTraceFileName& operator=(const std::string& name);
  std::string str() const;
  // The name with a count of assignments: the file is opened anew after
  // each, so a file removed or replaced while the trace was off is not
  // written to through a stale descriptor.
  std::string str(unsigned& generation) const;
  bool empty() const;
  void clear() { *this = std::string(); }

 private:
  mutable std::mutex Lock;
  std::string Name;
  unsigned Generation = 0;
  std::atomic<bool> Set{false};  // lets a silent trace return without locking
};

// The text output the lines go to; opened for appending on first use of a
// name, so lines are added whole to whatever the file already holds.
class TTraceFile {
 public:
  ~TTraceFile();
  // Writes Line plus a line end in one append; false when it could not.
  bool WriteLine(const std::string& name, unsigned generation, const std::string& line);

 private:
  std::mutex Lock;
  unsigned OpenGeneration = 0;
  int Fd = -1;
};

extern TTraceFileName TraceFileName;
extern TTraceFile TraceFile;

inline constexpr std::size_t TraceLineLimit = 1023;

void TraceLine(const char* text);
inline void TraceLine(const std::string& text) { TraceLine(text.c_str()); }
void TraceError(int code, const char* prefix = nullptr);

// The system's text for an errno code, or nullptr when it has none.
const char* SystemErrorText(int code);

}  // namespace pelcomm
