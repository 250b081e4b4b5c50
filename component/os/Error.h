#pragma once
// Errors as values: a failed call of the platform is its error code and the
// name of the call, as in std::system_error(ec, "open"). errno is read once,
// right after the call that set it; from there on the code travels in the
// value, up to the trace that shows the system's text for it.
#include <cerrno>
#include <utility>

namespace pelcomm::os {

struct TError {
  int Code = 0;            // errno's value; 0: nothing failed
  const char* Call = "";   // what failed: "open", "tcsetattr", ...
  explicit operator bool() const { return Code != 0; }  // true: an error, as std::error_code
};

// The error the call just made.
inline TError LastError(const char* call) { return TError{errno, call}; }

// How a call that gives nothing else went: true when it succeeded, as the
// platform's BOOL results; else Error says why.
struct TStatus {
  TStatus() = default;
  TStatus(TError error) : Error(error) {}
  explicit operator bool() const { return !Error; }
  TError Error;
};

// A value, or the error that kept it from being made.
template <class T>
struct TResult {
  TResult(T value) : Value(std::move(value)) {}
  TResult(TError error) : Error(error) {}
  explicit operator bool() const { return !Error; }
  T Value{};
  TError Error;
};

// Runs a system call again for as long as a signal interrupts it: the one
// place that knows about EINTR.
template <class TCall>
auto Retry(TCall call) {
  decltype(call()) r;
  do r = call();
  while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace pelcomm::os
