/*
 * The message passes through %s, so a percent sign in it stays plain text.
 */
#include "commands/Usage.h"

#include <cstdio>

#include "run/ExitCodes.h"
#include "run/StandardError.h"

int UsageError(const std::string& Message) {
  SayOnStandardErrorF("cardprobe: %s", Message.c_str());
  SayOnStandardError("Try 'cardprobe --help'.");
  return ExitUsage;
}
