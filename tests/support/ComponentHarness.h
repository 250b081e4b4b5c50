#pragma once
// Helpers for driving a whole TPelComm32: what its events delivered, its
// trace and its debugger output, and a guard that keeps it off real ports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PelComm32.h"
#include "PtyPair.h"
#include "Trace.h"

namespace testsupport {

// Points PELCOMM_COM1..4 at a path that does not exist, so a port a test did
// not bind can never fall back to this machine's /dev/ttyS*.
class TNoRealPorts {
 public:
  TNoRealPorts()
      : Com1("PELCOMM_COM1", Missing), Com2("PELCOMM_COM2", Missing), Com3("PELCOMM_COM3", Missing),
        Com4("PELCOMM_COM4", Missing) {}
  static constexpr const char* Missing = "/nonexistent/pelcomm-test-port";

 private:
  TScopedEnv Com1, Com2, Com3, Com4;
};

// Everything a component delivered, in the order it came: data blocks as
// their bytes, hang-ups as a marker. Also checks each block's trailing 0.
struct TDelivery {
  enum TKind { Data, Hangup } Kind;
  std::string Bytes;
  std::chrono::steady_clock::time_point At;
};

class TReceived {
 public:
  explicit TReceived(pelcomm::TPelComm32& comm) {
    comm.OnReceiveData = [this](const void* buffer, std::uint16_t length) {
      auto p = static_cast<const char*>(buffer);
      if (p[length] != 0) ++Unterminated;
      Log.push_back({TDelivery::Data, std::string(p, length), std::chrono::steady_clock::now()});
      ByteCount += length;
    };
    comm.OnRequestHangup = [this, &comm](QObject* sender) {
      if (sender != &comm) ++WrongSender;
      Log.push_back({TDelivery::Hangup, {}, std::chrono::steady_clock::now()});
      ++Hangups;
    };
  }

  std::vector<std::string> Blocks() const {
    std::vector<std::string> out;
    for (const TDelivery& d : Log)
      if (d.Kind == TDelivery::Data) out.push_back(d.Bytes);
    return out;
  }
  std::string AllBytes() const {
    std::string out;
    for (const TDelivery& d : Log)
      if (d.Kind == TDelivery::Data) out += d.Bytes;
    return out;
  }

  std::vector<TDelivery> Log;
  std::size_t ByteCount = 0;
  int Hangups = 0;
  int Unterminated = 0;  // blocks without the 0 after their last byte
  int WrongSender = 0;   // hang-ups whose sender was not the component
};

// Turns the trace on into a file of its own. Set it after constructing the
// component: construction clears the trace name.
class TTempTrace {
 public:
  TTempTrace() {
    char name[] = "/tmp/pelcomm-trace-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    ::close(fd);
    Path = name;
  }
  ~TTempTrace() {
    Off();
    if (!Path.empty()) ::unlink(Path.c_str());
  }
  void On() { pelcomm::TraceFileName = Path; }
  void Off() { pelcomm::TraceFileName.clear(); }

  std::vector<std::string> Lines() const {
    std::ifstream in(Path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }
  std::string Path;
};

// Captures standard error (the debugger output) for its lifetime, or until Take.
class TStderrCapture {
 public:
  TStderrCapture() { testing::internal::CaptureStderr(); }
  ~TStderrCapture() {
    if (!Taken) Take();
  }
  std::string Take() {
    Taken = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool Taken = false;
};

// Waits for a condition another thread makes true, without turning the
// event loop (so nothing posted to the GUI thread is delivered meanwhile).
template <class Pred>
bool WaitWithoutEvents(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// CPU time this process has used, all threads together.
inline std::chrono::microseconds ProcessCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) +
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

inline std::string Bytes(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace testsupport
