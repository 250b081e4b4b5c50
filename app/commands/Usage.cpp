#include "commands/Usage.h"

#include <cstdio>

#include "run/ExitCodes.h"

int UsageError(const std::string& Message) {
  std::fprintf(stderr, "cardprobe: %s\nTry 'cardprobe --help'.\n", Message.c_str());
  return ExitUsage;
}
