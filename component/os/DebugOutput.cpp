#include "DebugOutput.h"

#include <unistd.h>

#include <string>

#include "Error.h"

namespace pelcomm::os {

void OutputDebugString(const char* text) {
  std::string line = std::string(text) + '\n';
  // One write, so lines from several threads never mix.
  Retry([&] { return ::write(STDERR_FILENO, line.data(), line.size()); });
}

}  // namespace pelcomm::os
