#pragma once
// A broken property: say which, then abort so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

inline void Check(bool ok, const char* target, const char* what) {
  if (!ok) Fail(target, what);
}

}  // namespace fuzz
