#include "DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace pelcomm::os {

void OutputDebugString(const char* text) {
  std::string line = std::string(text) + '\n';
  // One write, so lines from several threads never mix.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace pelcomm::os
