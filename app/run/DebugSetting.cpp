/*
 * Installs the handler for the component's debug lines: all of them reach standard error when
 * asked for, otherwise just the trace reports.
 */
#include "run/DebugSetting.h"

#include <cstdlib>
#include <string_view>

#include "PelComm32.h"
#include "run/StandardError.h"

bool DebugAskedByEnvironment() {
  const char* value = std::getenv("PELCOMM_DEBUG");
  // Exactly "1" counts; "true" or "01" does not.
  return value && std::string_view(value) == "1";
}

void DebugOutputFromSetting(bool Asked) {
  if (Asked || DebugAskedByEnvironment()) {
    pelcomm::SetDebugOutput([](const char* Line) { SayOnStandardError(Line ? Line : ""); });
    return;
  }
  pelcomm::SetDebugOutput([](const char* Line) {
    if (Line && std::string_view(Line).starts_with("trace: ")) SayOnStandardError(Line);
  });
}
